// Text from outside the program made safe to show on a terminal.
#pragma once

#include <string>
#include <string_view>

#include "text/secrets.h"

namespace tw::terminal {

// Returns text with every character that a terminal would act on shown as a
// visible escape instead: \xhh for the ASCII control bytes (line feed and
// tab included) and DEL, \u00hh for the C1 controls U+0080 to U+009F,
// \uhhhh for the format characters that can reorder or hide text (U+200B
// to U+200F, U+202A to U+202E, U+2060 to U+2064, U+2066 to U+2069 and
// U+FEFF), and \xhh for each byte that is not valid UTF-8 (some terminals
// read such a byte as an 8-bit C1 control). Text without such characters
// comes back unchanged, backslashes included. Inside a JSON string each of
// the \u escapes reads back as the character it replaces.
std::string visible(std::string_view text);

// visible(text) with every value secrets know replaced, as written and as
// the escapes write it: for text from outside that may echo a secret back
// (the error line, the trace).
std::string visible(std::string_view text, const text::knownSecrets& secrets);

}  // namespace tw::terminal
