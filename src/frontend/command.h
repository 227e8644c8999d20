// The command grammar: turns the words of a tool command into the one
// remote tool invocation they stand for.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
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

struct CommandWord {
  std::string_view word;                   // first word of a tool command, e.g. "profile"
  std::vector<std::string_view> subwords;  // words that may follow it, e.g. "create", "clone", "remove"; empty when none
};
// The tool commands' first words in usage order, each with its sub-words; "download" lists its platform words.
std::span<const CommandWord> commandWords();

// The two words of a "download" line that name the platform and the output
// file, or nullopt when the words are not a download command.
struct DownloadWords {
  std::string platform;
  std::string outputFile;
};
std::optional<DownloadWords> downloadWords(const std::vector<std::string>& words);

}  // namespace tw::frontend
