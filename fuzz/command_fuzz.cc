// The command grammar: words separated by NUL bytes in the input. Whatever
// it accepts names a tool and carries an argument object (or the explicit
// null of "call TOOL null") that writes out as JSON.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/command.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    words.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  auto call = tw::cli::command(words);
  if (!call) return 0;
  if (call->Name.empty()) {
    std::fprintf(stderr, "command fuzz: accepted without a tool name\n");
    std::abort();
  }
  if (call->SetupFile && (call->Name != "get_apple_profile" && call->Name != "get_setup")) {
    std::fprintf(stderr, "command fuzz: a setup file for a tool that returns none\n");
    std::abort();
  }
  if (call->Arguments) {
    if (!call->Arguments->is_object() && !call->Arguments->is_null()) {
      std::fprintf(stderr, "command fuzz: arguments are not an object\n");
      std::abort();
    }
    (void)tw::json::compact(*call->Arguments);
  }
  return 0;
}
