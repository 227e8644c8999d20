// Double-quoted rendering of arbitrary text for messages, so that control
// characters, invalid bytes and invisible characters show up unambiguously.
#pragma once

#include <string>
#include <string_view>

namespace tw::text {

// Returns s in double quotes with backslash escapes: \" \\ \a \b \f \n \r \t
// \v for those characters, \xhh for the other ASCII control bytes and for
// each byte that is not valid UTF-8, \uhhhh (or \Uhhhhhhhh) for characters
// that do not print (C1 controls, non-ASCII spaces, line and paragraph
// separators, format characters such as U+FEFF, private-use characters and
// noncharacters). Every other character, valid U+FFFD included, is kept.
std::string quote(std::string_view s);

}  // namespace tw::text
