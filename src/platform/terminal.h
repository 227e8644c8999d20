// Text from outside the program made safe to show on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace tw::terminal {

// Returns text with every character that a terminal would act on shown as a
// visible escape instead: \xhh for the ASCII control bytes (line feed and
// tab included) and DEL, \u00hh for the C1 controls U+0080 to U+009F, and
// \xhh for each byte that is not valid UTF-8 (some terminals read such a
// byte as an 8-bit C1 control). Text without such characters comes back
// unchanged, backslashes included.
std::string visible(std::string_view text);

}  // namespace tw::terminal
