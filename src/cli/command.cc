/*
 * Turns command-line words into a tool name and a JSON argument object by looking them up in a
 * table of accepted forms. The command function takes off an optional profile prefix, dispatch
 * finds the row whose words and word count fit, and that row's fill function adds the arguments or
 * refuses the line. Errors come back as return values, so a partly filled invocation is dropped.
 * The list of command words is built from the same table, which keeps it in step with what is
 * accepted. No tool is called and no file is written here; a download only records its setup file.
 */
#include "cli/command.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "text/utf8.h"

namespace tw::cli {
namespace {

// Answers both a line that fits no row and a "call" whose tool name is empty.
const char* const kInvalid = "invalid command; run tarnwick help";

using wordSpan = std::span<const std::string>;

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty word gives one empty string,
// so the array always has at least one item.
json::jsonValue splitCommas(const std::string& word) {
  json::jsonValue items = json::jsonValue::array();
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = word.find(',', start);
    // For the last piece comma is npos, and npos - start is still at least the length left, so
    // substr takes the rest of the word.
    items.push_back(word.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

// Spaces inside a word stay as they are. The rows that use this require at least first + 1 words,
// so there is always a word to join.
std::string joinFrom(wordSpan w, std::size_t first) {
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
  // Steps past one sign only; in "+-3" the second sign then fails the digit check.
  if (i < word.size() && (word[i] == '+' || word[i] == '-')) negative = word[i++] == '-';
  if (i == word.size()) return std::nullopt;
  // Never grows past 999: "2400" reads as 2, 24, 240 and then stays there, still above the
  // maximum. Leading zeros add nothing, so "007" gives 7.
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
void addDevice(json::jsonValue& args, const std::string& word) {
  // The test is case-sensitive and looks at the prefix alone, so a label beginning with "dev_" is
  // sent as an id.
  if (word.starts_with("dev_"))
    args["device_id"] = word;
  else
    args["label"] = word;
}

// Fills in a row's arguments. It starts with the row's tool name and the
// argument object (holding "profile_id" when the prefix gave one).
using fill = status (*)(wordSpan w, toolInvocation& call);

// As MaxWords it sets no upper limit, for rows whose last argument takes the rest of the line.
inline constexpr std::size_t kOrMore = std::numeric_limits<std::size_t>::max();

// One accepted form of a command line.
struct commandRow {
  // The views point at string literals, so the copies that commandWords hands out stay valid.
  std::string_view Word;                 // the command word
  std::vector<std::string_view> Second;  // the second words it accepts; empty when any
  // A row that lists second words needs MinWords of 2 or more, because matches then reads w[1].
  std::size_t MinWords, MaxWords;        // the word count n, the command word included
  std::string_view Tool;                 // the tool called; "call" names its own
  fill Fill;                             // the row's arguments; nullptr when none
};

// Needs Arguments to be set. dispatch sets it before any fill function runs, and callTool does not
// come back here after resetting it.
json::jsonValue& argsOf(toolInvocation& call) { return *call.Arguments; }

// The words of a "download" line: the setup file to write and the device.
status download(wordSpan w, toolInvocation& call) {
  // Both download rows demand three words, so w[1] and w[2] exist. The Apple row uses this
  // function alone, so its platform word goes into SetupFile and not into the arguments.
  call.SetupFile = setupFileRequest{w[1], w[2]};
  if (w.size() == 4) addDevice(argsOf(call), w[3]);
  return {};
}

status pauseFor(wordSpan w, toolInvocation& call) {
  const auto hours = parseHours(w[1]);
  // The limits are spelled out in this text, so it has to change together with kMinPauseHours and
  // kMaxPauseHours.
  if (!hours) return fail("pause duration must be a whole number from 1 to 23 hours");
  argsOf(call)["pause_hours"] = *hours;
  return {};
}

status callTool(wordSpan w, toolInvocation& call) {
  // The JSON is decoded before the tool name is looked at.
  auto decoded = json::parse(w[2]);
  if (!decoded) return std::unexpected(decoded.error());
  if (decoded->is_object()) {
    // Members are laid over what is already there: a "profile_id" in the JSON replaces the one
    // from the prefix.
    for (auto& [key, value] : decoded->items()) argsOf(call)[key] = value;
  } else if (decoded->is_null()) {
    // A JSON null drops the whole object, including a "profile_id" from the prefix.
    call.Arguments.reset();
  } else {
    return fail(json::unmarshalError(json::typeName(*decoded), "an argument object"));
  }
  // An empty name passes here and is refused by dispatch, so a JSON error is reported first.
  call.Name = w[1];
  return {};
}

// The rows in the order of the usage text.
const std::vector<commandRow>& rows() {
  // Built on the first call and shared from then on. Rows with the same command word differ in
  // word count or second word, so no line fits two of them; their order decides only the order of
  // commandWords.
  static const std::vector<commandRow> table = {
      {"tools", {}, 1, 1, "tools", nullptr},
      {"status", {}, 1, 1, "get_profile", nullptr},
      {"pause", {}, 1, 1, "update_profile",
       [](wordSpan, toolInvocation& c) -> status {
         argsOf(c)["paused"] = true;
         return {};
       }},
      {"pause", {}, 2, 2, "update_profile", pauseFor},
      {"resume", {}, 1, 1, "update_profile",
       [](wordSpan, toolInvocation& c) -> status {
         argsOf(c)["paused"] = false;
         return {};
       }},
      {"profiles", {}, 1, 1, "list_profiles", nullptr},
      {"profile", {"create"}, 3, kOrMore, "create_profile",
       [](wordSpan w, toolInvocation& c) -> status {
         // "profile create Kids tablet" gives the name "Kids tablet" without quoting.
         argsOf(c)["name"] = joinFrom(w, 2);
         return {};
       }},
      {"profile", {"clone"}, 4, kOrMore, "clone_profile",
       [](wordSpan w, toolInvocation& c) -> status {
         argsOf(c)["id"] = w[2];
         argsOf(c)["name"] = joinFrom(w, 3);
         return {};
       }},
      {"profile", {"remove"}, 3, 3, "delete_profile",
       [](wordSpan w, toolInvocation& c) -> status {
         argsOf(c)["id"] = w[2];
         return {};
       }},
      {"countries", {"list"}, 2, 2, "get_country_rules", nullptr},
      {"countries", {"set"}, 3, 3, "set_country_rules",
       [](wordSpan w, toolInvocation& c) -> status {
         // The word is upper-cased before it is split, so "us,de" becomes "US" and "DE".
         argsOf(c)["blocked_countries"] = splitCommas(utf8::toUpper(w[2]));
         return {};
       }},
      {"countries", {"clear"}, 2, 2, "set_country_rules",
       [](wordSpan, toolInvocation& c) -> status {
         // The empty array has to be made directly, since splitCommas returns at least one item.
         argsOf(c)["blocked_countries"] = json::jsonValue::array();
         return {};
       }},
      {"parental", {"apply"}, 2, 2, "apply_parental_preset", nullptr},
      {"activity", {}, 1, 1, "get_activity_summary", nullptr},
      {"activity", {}, 2, 2, "get_activity_summary",
       [](wordSpan w, toolInvocation& c) -> status {
         argsOf(c)["device_ids"] = w[1];
         return {};
       }},
      {"topic", {"preview"}, 3, kOrMore, "preview_topic",
       [](wordSpan w, toolInvocation& c) -> status {
         argsOf(c)["query"] = joinFrom(w, 2);
         return {};
       }},
      {"topic", {"enable", "disable"}, 3, 3, "set_topic_enabled",
       [](wordSpan w, toolInvocation& c) -> status {
         argsOf(c)["topic_id"] = w[2];
         // matches has let through only "enable" or "disable", so anything else here means
         // "disable".
         argsOf(c)["enabled"] = w[1] == "enable";
         return {};
       }},
      {"allow", {}, 2, 2, "add_rule",
       [](wordSpan w, toolInvocation& c) -> status {
         argsOf(c)["domain"] = w[1];
         argsOf(c)["kind"] = "allow";
         return {};
       }},
      {"block", {}, 2, 2, "add_rule",
       [](wordSpan w, toolInvocation& c) -> status {
         argsOf(c)["domain"] = w[1];
         argsOf(c)["kind"] = "block";
         return {};
       }},
      {"rules", {}, 1, 1, "list_rules", nullptr},
      {"remove-rule", {}, 2, 2, "remove_rule",
       [](wordSpan w, toolInvocation& c) -> status {
         argsOf(c)["id"] = w[1];
         return {};
       }},
      {"devices", {}, 1, 1, "list_devices", nullptr},
      {"device", {"add"}, 3, 5, "register_device",
       [](wordSpan w, toolInvocation& c) -> status {
         argsOf(c)["label"] = w[2];
         // The platform must be typed when profiles are given, because the profile list is read
         // only from the fifth word.
         argsOf(c)["platform"] = w.size() >= 4 ? w[3] : std::string(kDefaultPlatform);
         if (w.size() == 5) argsOf(c)["profile_ids"] = splitCommas(w[4]);
         return {};
       }},
      {"device", {"assign"}, 4, 4, "update_device",
       [](wordSpan w, toolInvocation& c) -> status {
         argsOf(c)["id"] = w[2];
         argsOf(c)["profile_ids"] = splitCommas(w[3]);
         return {};
       }},
      {"device", {"group"}, 4, 4, "update_device",
       [](wordSpan w, toolInvocation& c) -> status {
         argsOf(c)["id"] = w[2];
         argsOf(c)["group"] = w[3];
         return {};
       }},
      {"device", {"remove"}, 3, 3, "remove_device",
       [](wordSpan w, toolInvocation& c) -> status {
         argsOf(c)["id"] = w[2];
         return {};
       }},
      {"setup", {}, 2, 3, "get_setup",
       [](wordSpan w, toolInvocation& c) -> status {
         argsOf(c)["platform"] = w[1];
         if (w.size() == 3) addDevice(argsOf(c), w[2]);
         return {};
       }},
      {"explain", {}, 2, 2, "explain_domain",
       [](wordSpan w, toolInvocation& c) -> status {
         argsOf(c)["domain"] = w[1];
         return {};
       }},
      {"test", {"start"}, 2, 2, "start_setup_test", nullptr},
      {"test", {"check"}, 3, 4, "check_setup_test",
       [](wordSpan w, toolInvocation& c) -> status {
         argsOf(c)["nonce"] = w[2];
         // Taken as an id whatever it looks like; the "dev_" test of addDevice does not apply
         // here.
         if (w.size() == 4) argsOf(c)["device_id"] = w[3];
         return {};
       }},
      {"download", {kApplePlatforms.begin(), kApplePlatforms.end()}, 3, 4, "get_apple_profile",
       download},
      {"download", {"windows", "linux"}, 3, 4, "get_setup",
       [](wordSpan w, toolInvocation& c) -> status {
         argsOf(c)["platform"] = w[1];
         return download(w, c);
       }},
      {"call", {}, 3, 3, "", callTool},
  };
  return table;
}

bool matches(const commandRow& row, wordSpan w) {
  const std::size_t n = w.size();
  // Reads w[0], so the caller must pass at least one word; command refuses an empty rest before it
  // gets here.
  if (w[0] != row.Word || n < row.MinWords || n > row.MaxWords) return false;
  return row.Second.empty() || std::ranges::find(row.Second, w[1]) != row.Second.end();
}

result<toolInvocation> dispatch(wordSpan w, json::jsonValue args) {
  const auto& table = rows();
  const auto row = std::ranges::find_if(table, [&](const commandRow& r) { return matches(r, w); });
  if (row == table.end()) return fail(kInvalid);
  toolInvocation call{std::string(row->Tool), std::move(args), std::nullopt};
  // A fill function's own error, such as a bad pause duration, is returned in place of the general
  // message.
  if (row->Fill)
    if (auto filled = row->Fill(w, call); !filled) return std::unexpected(filled.error());
  // Only the "call" row starts with an empty tool name, so this catches a "call" whose name word
  // is empty.
  if (call.Name.empty()) return fail(kInvalid);
  return call;
}

// The words after a leading "--profile ID" prefix.
wordSpan afterPrefix(wordSpan w) {
  // The prefix is taken off once. A lone "--profile" or a second one stays in place and is then
  // refused as an unknown command word.
  if (w.size() >= 2 && w[0] == "--profile") return w.subspan(2);
  return w;
}

}  // namespace

bool isApplePlatform(std::string_view word) {
  return std::ranges::find(kApplePlatforms, word) != kApplePlatforms.end();
}

result<toolInvocation> command(const std::vector<std::string>& words) {
  json::jsonValue args = json::jsonValue::object();
  const wordSpan all(words);
  const wordSpan rest = afterPrefix(all);
  // The sizes differ only when the prefix was taken off, which also means that all[1] exists.
  if (rest.size() != all.size()) args["profile_id"] = all[1];
  if (rest.empty()) return fail("a command is required");
  return dispatch(rest, std::move(args));
}

std::span<const commandWord> commandWords() {
  // Built once and kept for the life of the program, so the returned span stays valid.
  static const std::vector<commandWord> words = [] {
    std::vector<commandWord> out;
    for (const commandRow& row : rows()) {
      auto entry = std::ranges::find(out, row.Word, &commandWord::Word);
      // Inserting can move the elements, so entry is taken anew from what insert returns.
      if (entry == out.end()) entry = out.insert(out.end(), commandWord{row.Word, {}});
      for (std::string_view second : row.Second)
        if (std::ranges::find(entry->Subwords, second) == entry->Subwords.end())
          entry->Subwords.push_back(second);
    }
    return out;
  }();
  return words;
}

}  // namespace tw::cli
