#include "cli/command.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "text/utf8.h"

namespace tw::frontend {
namespace {

const char* const kInvalid = "invalid command; run tarnwick help";

using Words = std::span<const std::string>;

json::Value splitCommas(const std::string& word) {
  json::Value items = json::Value::array();
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = word.find(',', start);
    items.push_back(word.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

std::string joinFrom(Words w, std::size_t first) {
  std::string out;
  for (std::size_t i = first; i < w.size(); ++i) {
    if (i > first) out += ' ';
    out += w[i];
  }
  return out;
}

// Accepts an optional sign and one or more ASCII digits, valued from
// kMinPauseHours to kMaxPauseHours.
std::optional<std::int64_t> parseHours(const std::string& word) {
  std::size_t i = 0;
  bool negative = false;
  if (i < word.size() && (word[i] == '+' || word[i] == '-')) negative = word[i++] == '-';
  if (i == word.size()) return std::nullopt;
  std::int64_t value = 0;
  for (; i < word.size(); ++i) {
    const char c = word[i];
    if (c < '0' || c > '9') return std::nullopt;
    // Anything past the maximum is refused anyway; stop before it can overflow.
    if (value < 100) value = value * 10 + (c - '0');
  }
  if (negative) value = -value;
  if (value < kMinPauseHours || value > kMaxPauseHours) return std::nullopt;
  return value;
}

// The last word of "setup" and "download": a device id or a label.
void addDevice(json::Value& args, const std::string& word) {
  if (word.starts_with("dev_"))
    args["device_id"] = word;
  else
    args["label"] = word;
}

// Fills in a row's arguments. It starts with the row's tool name and the
// argument object (holding "profile_id" when the prefix gave one).
using Fill = Status (*)(Words w, toolInvocation& call);

inline constexpr std::size_t kOrMore = std::numeric_limits<std::size_t>::max();

// One accepted form of a command line.
struct Row {
  std::string_view word;                 // the command word
  std::vector<std::string_view> second;  // the second words it accepts; empty when any
  std::size_t minWords, maxWords;        // the word count n, the command word included
  std::string_view tool;                 // the tool called; "call" names its own
  Fill fill;                             // the row's arguments; nullptr when none
};

json::Value& argsOf(toolInvocation& call) { return *call.arguments; }

// The words of a "download" line: the setup file to write and the device.
Status download(Words w, toolInvocation& call) {
  call.setupFile = SetupFileRequest{w[1], w[2]};
  if (w.size() == 4) addDevice(argsOf(call), w[3]);
  return {};
}

Status pauseFor(Words w, toolInvocation& call) {
  const auto hours = parseHours(w[1]);
  if (!hours) return fail("pause duration must be a whole number from 1 to 23 hours");
  argsOf(call)["pause_hours"] = *hours;
  return {};
}

Status callTool(Words w, toolInvocation& call) {
  // The JSON is decoded before the tool name is looked at.
  auto decoded = json::parse(w[2]);
  if (!decoded) return std::unexpected(decoded.error());
  if (decoded->is_object()) {
    for (auto& [key, value] : decoded->items()) argsOf(call)[key] = value;
  } else if (decoded->is_null()) {
    call.arguments.reset();
  } else {
    return fail(json::unmarshalError(json::typeName(*decoded), "an argument object"));
  }
  call.name = w[1];
  return {};
}

// The rows in the order of the usage text.
const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"tools", {}, 1, 1, "tools", nullptr},
      {"status", {}, 1, 1, "get_profile", nullptr},
      {"pause", {}, 1, 1, "update_profile",
       [](Words, toolInvocation& c) -> Status {
         argsOf(c)["paused"] = true;
         return {};
       }},
      {"pause", {}, 2, 2, "update_profile", pauseFor},
      {"resume", {}, 1, 1, "update_profile",
       [](Words, toolInvocation& c) -> Status {
         argsOf(c)["paused"] = false;
         return {};
       }},
      {"profiles", {}, 1, 1, "list_profiles", nullptr},
      {"profile", {"create"}, 3, kOrMore, "create_profile",
       [](Words w, toolInvocation& c) -> Status {
         argsOf(c)["name"] = joinFrom(w, 2);
         return {};
       }},
      {"profile", {"clone"}, 4, kOrMore, "clone_profile",
       [](Words w, toolInvocation& c) -> Status {
         argsOf(c)["id"] = w[2];
         argsOf(c)["name"] = joinFrom(w, 3);
         return {};
       }},
      {"profile", {"remove"}, 3, 3, "delete_profile",
       [](Words w, toolInvocation& c) -> Status {
         argsOf(c)["id"] = w[2];
         return {};
       }},
      {"countries", {"list"}, 2, 2, "get_country_rules", nullptr},
      {"countries", {"set"}, 3, 3, "set_country_rules",
       [](Words w, toolInvocation& c) -> Status {
         argsOf(c)["blocked_countries"] = splitCommas(utf8::toUpper(w[2]));
         return {};
       }},
      {"countries", {"clear"}, 2, 2, "set_country_rules",
       [](Words, toolInvocation& c) -> Status {
         argsOf(c)["blocked_countries"] = json::Value::array();
         return {};
       }},
      {"parental", {"apply"}, 2, 2, "apply_parental_preset", nullptr},
      {"activity", {}, 1, 1, "get_activity_summary", nullptr},
      {"activity", {}, 2, 2, "get_activity_summary",
       [](Words w, toolInvocation& c) -> Status {
         argsOf(c)["device_ids"] = w[1];
         return {};
       }},
      {"topic", {"preview"}, 3, kOrMore, "preview_topic",
       [](Words w, toolInvocation& c) -> Status {
         argsOf(c)["query"] = joinFrom(w, 2);
         return {};
       }},
      {"topic", {"enable", "disable"}, 3, 3, "set_topic_enabled",
       [](Words w, toolInvocation& c) -> Status {
         argsOf(c)["topic_id"] = w[2];
         argsOf(c)["enabled"] = w[1] == "enable";
         return {};
       }},
      {"allow", {}, 2, 2, "add_rule",
       [](Words w, toolInvocation& c) -> Status {
         argsOf(c)["domain"] = w[1];
         argsOf(c)["kind"] = "allow";
         return {};
       }},
      {"block", {}, 2, 2, "add_rule",
       [](Words w, toolInvocation& c) -> Status {
         argsOf(c)["domain"] = w[1];
         argsOf(c)["kind"] = "block";
         return {};
       }},
      {"rules", {}, 1, 1, "list_rules", nullptr},
      {"remove-rule", {}, 2, 2, "remove_rule",
       [](Words w, toolInvocation& c) -> Status {
         argsOf(c)["id"] = w[1];
         return {};
       }},
      {"devices", {}, 1, 1, "list_devices", nullptr},
      {"device", {"add"}, 3, 5, "register_device",
       [](Words w, toolInvocation& c) -> Status {
         argsOf(c)["label"] = w[2];
         argsOf(c)["platform"] = w.size() >= 4 ? w[3] : std::string(kDefaultPlatform);
         if (w.size() == 5) argsOf(c)["profile_ids"] = splitCommas(w[4]);
         return {};
       }},
      {"device", {"assign"}, 4, 4, "update_device",
       [](Words w, toolInvocation& c) -> Status {
         argsOf(c)["id"] = w[2];
         argsOf(c)["profile_ids"] = splitCommas(w[3]);
         return {};
       }},
      {"device", {"group"}, 4, 4, "update_device",
       [](Words w, toolInvocation& c) -> Status {
         argsOf(c)["id"] = w[2];
         argsOf(c)["group"] = w[3];
         return {};
       }},
      {"device", {"remove"}, 3, 3, "remove_device",
       [](Words w, toolInvocation& c) -> Status {
         argsOf(c)["id"] = w[2];
         return {};
       }},
      {"setup", {}, 2, 3, "get_setup",
       [](Words w, toolInvocation& c) -> Status {
         argsOf(c)["platform"] = w[1];
         if (w.size() == 3) addDevice(argsOf(c), w[2]);
         return {};
       }},
      {"explain", {}, 2, 2, "explain_domain",
       [](Words w, toolInvocation& c) -> Status {
         argsOf(c)["domain"] = w[1];
         return {};
       }},
      {"test", {"start"}, 2, 2, "start_setup_test", nullptr},
      {"test", {"check"}, 3, 4, "check_setup_test",
       [](Words w, toolInvocation& c) -> Status {
         argsOf(c)["nonce"] = w[2];
         if (w.size() == 4) argsOf(c)["device_id"] = w[3];
         return {};
       }},
      {"download", {kApplePlatforms.begin(), kApplePlatforms.end()}, 3, 4, "get_apple_profile",
       download},
      {"download", {"windows", "linux"}, 3, 4, "get_setup",
       [](Words w, toolInvocation& c) -> Status {
         argsOf(c)["platform"] = w[1];
         return download(w, c);
       }},
      {"call", {}, 3, 3, "", callTool},
  };
  return table;
}

bool matches(const Row& row, Words w) {
  const std::size_t n = w.size();
  if (w[0] != row.word || n < row.minWords || n > row.maxWords) return false;
  return row.second.empty() || std::ranges::find(row.second, w[1]) != row.second.end();
}

Result<toolInvocation> dispatch(Words w, json::Value args) {
  const auto& table = rows();
  const auto row = std::ranges::find_if(table, [&](const Row& r) { return matches(r, w); });
  if (row == table.end()) return fail(kInvalid);
  toolInvocation call{std::string(row->tool), std::move(args), std::nullopt};
  if (row->fill)
    if (auto filled = row->fill(w, call); !filled) return std::unexpected(filled.error());
  if (call.name.empty()) return fail(kInvalid);
  return call;
}

// The words after a leading "--profile ID" prefix.
Words afterPrefix(Words w) {
  if (w.size() >= 2 && w[0] == "--profile") return w.subspan(2);
  return w;
}

}  // namespace

bool isApplePlatform(std::string_view word) {
  return std::ranges::find(kApplePlatforms, word) != kApplePlatforms.end();
}

Result<toolInvocation> command(const std::vector<std::string>& words) {
  json::Value args = json::Value::object();
  const Words all(words);
  const Words rest = afterPrefix(all);
  if (rest.size() != all.size()) args["profile_id"] = all[1];
  if (rest.empty()) return fail("a command is required");
  return dispatch(rest, std::move(args));
}

std::span<const CommandWord> commandWords() {
  static const std::vector<CommandWord> words = [] {
    std::vector<CommandWord> out;
    for (const Row& row : rows()) {
      auto entry = std::ranges::find(out, row.word, &CommandWord::word);
      if (entry == out.end()) entry = out.insert(out.end(), CommandWord{row.word, {}});
      for (std::string_view second : row.second)
        if (std::ranges::find(entry->subwords, second) == entry->subwords.end())
          entry->subwords.push_back(second);
    }
    return out;
  }();
  return words;
}

}  // namespace tw::frontend
