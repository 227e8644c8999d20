// Starting other programs: directly by name, never through a command shell,
// and without waiting for them.
#pragma once

#include <string>
#include <vector>

#include "os/env.h"

namespace tw::process {

// Starts argv[0], looked up on the executable search path, with argv as its
// separate arguments and no shell in between. The program's standard
// streams are the null device. A background thread waits for it to end and
// discards the outcome. Returns whether the program started; nothing is
// printed when it did not.
bool startDetached(const std::vector<std::string>& argv);

// The command that opens url in the user's default browser: rundll32 with
// "url.dll,FileProtocolHandler" on Windows; elsewhere $BROWSER when set and
// non-empty, else xdg-open (open on macOS).
std::vector<std::string> browserCommand(const os::environment& env, const std::string& url);

// Starts browserCommand(env, url); a failure to start is ignored.
void openBrowser(const os::environment& env, const std::string& url);

#ifdef _WIN32
// The command line that startDetached passes to CreateProcessW: the words
// in UTF-16, each quoted where needed so that the C runtime's splitting
// (and CommandLineToArgvW) gives it back unchanged.
std::wstring commandLine(const std::vector<std::string>& argv);
#endif

}  // namespace tw::process
