/*
 * Maps the words of a command line to a tool name and a JSON argument object. command strips a
 * leading profile prefix, stores its id in the arguments and hands the rest to dispatch, which
 * tries one command form after another by first word, second word and word count. Words that fit
 * no form fall through to a single general error. downloadWords reads the same line separately,
 * because the output file concerns the local side and is not put in the arguments.
 */
#include "frontend/command.h"

#include <cstdint>
#include <span>

#include "platform/utf8.h"

namespace tw::frontend {
namespace {

const char* const kInvalid = "invalid command; run tarnwick help";

using Words = std::span<const std::string>;

// Keeps empty pieces: "US,CA" gives ["US","CA"], "US," gives ["US",""], and an empty word gives
// [""].
json::Value splitCommas(const std::string& word) {
  json::Value items = json::Value::array();
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = word.find(',', start);
    // When no comma is left, npos - start is still larger than what remains, and substr cuts it
    // off at the end of the word.
    items.push_back(word.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

// Lets names and queries be typed without quotes: for "topic preview online games", joining from
// word 2 gives "online games". Words are joined by one space each.
std::string joinFrom(Words w, std::size_t first) {
  std::string out;
  for (std::size_t i = first; i < w.size(); ++i) {
    if (i > first) out += ' ';
    out += w[i];
  }
  return out;
}

// Accepts an optional sign and one or more ASCII digits, valued 1 to 23.
std::optional<std::int64_t> parseHours(const std::string& word) {
  std::size_t i = 0;
  bool negative = false;
  // The sign is consumed in either case, but negative becomes true only for a minus.
  if (i < word.size() && (word[i] == '+' || word[i] == '-')) negative = word[i++] == '-';
  // Refuses an empty word and a sign with no digits after it.
  if (i == word.size()) return std::nullopt;
  std::int64_t value = 0;
  for (; i < word.size(); ++i) {
    const char c = word[i];
    if (c < '0' || c > '9') return std::nullopt;
    // Anything past 23 is refused anyway; stop before it can overflow.
    if (value < 100) value = value * 10 + (c - '0');
  }
  if (negative) value = -value;
  // The range is tested after the sign is applied, so "+5" and "05" give 5, while "0" and "-5" are
  // refused.
  if (value < 1 || value > 23) return std::nullopt;
  return value;
}

// The last word of "setup" and "download": a device id or a label.
void addDevice(json::Value& args, const std::string& word) {
  if (word.starts_with("dev_"))
    args["device_id"] = word;
  else
    args["label"] = word;
}

bool isApplePlatform(const std::string& w) {
  return w == "mac" || w == "iphone" || w == "ipad" || w == "apple";
}

// Needs at least one word, since w[0] is read at once. Each branch fills args before it uses call,
// because call moves args into the result; nothing may read args afterwards.
Result<toolInvocation> dispatch(Words w, json::Value args) {
  const std::size_t n = w.size();
  const std::string& cmd = w[0];
  // The count is tested first, so w[1] is not read when there is only one word.
  auto second = [&](const char* word) { return n >= 2 && w[1] == word; };
  auto call = [&](const char* name) -> Result<toolInvocation> {
    return toolInvocation{name, std::move(args)};
  };

  // Forms of a single word. "pause" and "activity" also have a two-word form, handled further
  // down.
  if (n == 1) {
    if (cmd == "tools") return call("tools");
    if (cmd == "status") return call("get_profile");
    if (cmd == "profiles") return call("list_profiles");
    if (cmd == "activity") return call("get_activity_summary");
    if (cmd == "rules") return call("list_rules");
    if (cmd == "devices") return call("list_devices");
    if (cmd == "pause" || cmd == "resume") {
      // True for "pause" and false for "resume". A pause without a duration sends no pause_hours.
      args["paused"] = cmd == "pause";
      return call("update_profile");
    }
  }
  if (cmd == "pause" && n == 2) {
    const auto hours = parseHours(w[1]);
    if (!hours) return fail("pause duration must be a whole number from 1 to 23 hours");
    args["pause_hours"] = *hours;
    return call("update_profile");
  }
  if (cmd == "profile") {
    if (second("create") && n >= 3) {
      args["name"] = joinFrom(w, 2);
      return call("create_profile");
    }
    if (second("clone") && n >= 4) {
      args["id"] = w[2];
      args["name"] = joinFrom(w, 3);
      return call("clone_profile");
    }
    if (second("remove") && n == 3) {
      args["id"] = w[2];
      return call("delete_profile");
    }
  }
  if (cmd == "countries") {
    if (second("list") && n == 2) return call("get_country_rules");
    if (second("set") && n == 3) {
      // Upper-casing comes before the split, so "us,ca" is sent as ["US","CA"].
      args["blocked_countries"] = splitCommas(utf8::toUpper(w[2]));
      return call("set_country_rules");
    }
    if (second("clear") && n == 2) {
      // Clearing uses the same tool as setting, with an empty list in place of the countries.
      args["blocked_countries"] = json::Value::array();
      return call("set_country_rules");
    }
  }
  if (cmd == "parental" && second("apply") && n == 2) return call("apply_parental_preset");
  if (cmd == "activity" && n == 2) {
    args["device_ids"] = w[1];
    return call("get_activity_summary");
  }
  if (cmd == "topic") {
    if (second("preview") && n >= 3) {
      args["query"] = joinFrom(w, 2);
      return call("preview_topic");
    }
    if ((second("enable") || second("disable")) && n == 3) {
      args["topic_id"] = w[2];
      args["enabled"] = w[1] == "enable";
      return call("set_topic_enabled");
    }
  }
  if ((cmd == "allow" || cmd == "block") && n == 2) {
    args["domain"] = w[1];
    // The command word itself, "allow" or "block", is the kind of the rule.
    args["kind"] = cmd;
    return call("add_rule");
  }
  if (cmd == "remove-rule" && n == 2) {
    args["id"] = w[1];
    return call("remove_rule");
  }
  if (cmd == "device") {
    if (second("add") && n >= 3 && n <= 5) {
      args["label"] = w[2];
      // With three words the platform is "generic". Since the arguments go by position, profile
      // ids can be given only after an explicit platform.
      args["platform"] = n >= 4 ? w[3] : std::string("generic");
      if (n == 5) args["profile_ids"] = splitCommas(w[4]);
      return call("register_device");
    }
    if (second("assign") && n == 4) {
      args["id"] = w[2];
      args["profile_ids"] = splitCommas(w[3]);
      return call("update_device");
    }
    if (second("group") && n == 4) {
      args["id"] = w[2];
      args["group"] = w[3];
      return call("update_device");
    }
    if (second("remove") && n == 3) {
      args["id"] = w[2];
      return call("remove_device");
    }
  }
  if (cmd == "setup" && (n == 2 || n == 3)) {
    args["platform"] = w[1];
    if (n == 3) addDevice(args, w[2]);
    return call("get_setup");
  }
  if (cmd == "explain" && n == 2) {
    args["domain"] = w[1];
    return call("explain_domain");
  }
  if (cmd == "test") {
    if (second("start") && n == 2) return call("start_setup_test");
    if (second("check") && (n == 3 || n == 4)) {
      args["nonce"] = w[2];
      if (n == 4) args["device_id"] = w[3];
      return call("check_setup_test");
    }
  }
  // w[2], the output file, is left out of args here; downloadWords returns it. An optional fourth
  // word names the device.
  if (cmd == "download" && (n == 3 || n == 4)) {
    const std::string& platform = w[1];
    // Apple platforms share one tool and send no platform argument, while Windows and Linux use
    // the setup tool and must name theirs. Other platform words fall through to the general error.
    if (isApplePlatform(platform)) {
      if (n == 4) addDevice(args, w[3]);
      return call("get_apple_profile");
    }
    if (platform == "windows" || platform == "linux") {
      args["platform"] = platform;
      if (n == 4) addDevice(args, w[3]);
      return call("get_setup");
    }
  }
  if (cmd == "call" && n == 3) {
    // The JSON is decoded before the tool name is looked at.
    auto decoded = json::parse(w[2]);
    if (!decoded) return std::unexpected(decoded.error());
    std::optional<json::Value> arguments;
    if (decoded->is_object()) {
      // Members are copied over what args already holds, so a "profile_id" in the JSON replaces
      // the one from the prefix. A JSON null skips this branch and leaves arguments unset.
      for (auto& [key, value] : decoded->items()) args[key] = value;
      arguments = std::move(args);
    } else if (!decoded->is_null()) {
      return fail("json: cannot unmarshal " + std::string(json::typeName(*decoded)) +
                  " into an argument object");
    }
    if (w[1].empty()) return fail(kInvalid);
    return toolInvocation{w[1], std::move(arguments)};
  }
  return fail(kInvalid);
}

// The words after a leading "--profile ID" prefix.
Words afterPrefix(Words w) {
  // Needs both words of the prefix. A lone "--profile" is left in place and then refused as an
  // unknown command.
  if (w.size() >= 2 && w[0] == "--profile") return w.subspan(2);
  return w;
}

}  // namespace

Result<toolInvocation> command(const std::vector<std::string>& words) {
  json::Value args = json::Value::object();
  const Words all(words);
  const Words rest = afterPrefix(all);
  // A shorter rest means the prefix was there, and that guarantees all[1] exists.
  if (rest.size() != all.size()) args["profile_id"] = all[1];
  // Reached with no words at all, or with just "--profile ID"; dispatch must not be given an empty
  // list.
  if (rest.empty()) return fail("a command is required");
  return dispatch(rest, std::move(args));
}

// Checks only the first word and that two more follow; platform and word count are judged by
// dispatch. For "--profile p1 download mac out" it returns "mac" and "out".
std::optional<DownloadWords> downloadWords(const std::vector<std::string>& words) {
  const Words rest = afterPrefix(Words(words));
  if (rest.size() < 3 || rest[0] != "download") return std::nullopt;
  return DownloadWords{rest[1], rest[2]};
}

}  // namespace tw::frontend
