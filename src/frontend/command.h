// The command grammar: turns the words of a tool command into the one
// remote tool invocation they stand for.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

namespace tw::frontend {

// A remote tool and the arguments to call it with. The name "tools" asks
// for the listing of the service's tools instead of a call.
struct toolInvocation {
  std::string name;
  // The argument object; nullopt only for "call TOOL null".
  std::optional<json::Value> arguments;
};

// Parses all the words of a tool command, a leading "--profile ID" prefix
// included.
Result<toolInvocation> command(const std::vector<std::string>& words);

// The two words of a "download" line that name the platform and the output
// file, or nullopt when the words are not a download command.
struct DownloadWords {
  std::string platform;
  std::string outputFile;
};
std::optional<DownloadWords> downloadWords(const std::vector<std::string>& words);

}  // namespace tw::frontend
