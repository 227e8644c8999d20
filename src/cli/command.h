// The command grammar: turns the words of a tool command into the one
// remote tool invocation they stand for.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "text/error.h"

namespace tw::cli {

// The "download" platform words whose setup file is an Apple configuration
// profile.
inline constexpr std::array<std::string_view, 4> kApplePlatforms = {"mac", "iphone", "ipad",
                                                                    "apple"};
bool isApplePlatform(std::string_view word);

// The platform "device add" registers when its line names none.
inline constexpr std::string_view kDefaultPlatform = "generic";

// The hours "pause HOURS" accepts, both included.
inline constexpr int kMinPauseHours = 1;
inline constexpr int kMaxPauseHours = 23;

// The setup file that a "download" command writes once the call succeeded.
struct setupFileRequest {
  std::string Platform;    // the platform word as typed
  std::string OutputFile;  // the path of the new file, as typed
};

// A remote tool and the arguments to call it with. The name "tools" asks
// for the listing of the service's tools instead of a call.
struct toolInvocation {
  std::string Name;
  // The argument object; nullopt only for "call TOOL null".
  std::optional<json::jsonValue> Arguments;
  // Set for "download" only.
  std::optional<setupFileRequest> SetupFile;
};

// Parses all the words of a tool command, a leading "--profile ID" prefix
// included.
result<toolInvocation> command(const std::vector<std::string>& words);

struct commandWord {
  std::string_view Word;                   // first word of a tool command, e.g. "profile"
  std::vector<std::string_view> Subwords;  // words that may follow it, e.g. "create", "clone", "remove"; empty when none
};
// The tool commands' first words in usage order, each with its sub-words; "download" lists its platform words.
std::span<const commandWord> commandWords();

}  // namespace tw::cli
