#include "cli/command.h"

#include <gtest/gtest.h>

namespace tw::frontend {
namespace {

struct GrammarCase {
  std::vector<std::string> words;
  std::string tool;       // expected tool name, empty when an error is expected
  std::string arguments;  // compact JSON of the argument object, "null" for none
  std::string error;      // expected error message
};

// Writes the argument object in key order so cases do not depend on the
// order in which members were set.
std::string compactSorted(const std::optional<json::Value>& v) {
  return v ? json::compact(json::sorted(*v)) : "null";
}

const std::string kInvalid = "invalid command; run tarnwick help";
const std::string kHours = "pause duration must be a whole number from 1 to 23 hours";

const GrammarCase kCases[] = {
    // Every row of the table.
    {{"tools"}, "tools", "{}", ""},
    {{"status"}, "get_profile", "{}", ""},
    {{"pause"}, "update_profile", R"({"paused":true})", ""},
    {{"pause", "5"}, "update_profile", R"({"pause_hours":5})", ""},
    {{"resume"}, "update_profile", R"({"paused":false})", ""},
    {{"profiles"}, "list_profiles", "{}", ""},
    {{"profile", "create", "Kids"}, "create_profile", R"({"name":"Kids"})", ""},
    {{"profile", "create", "Kids", "", "room"}, "create_profile", R"({"name":"Kids  room"})", ""},
    {{"profile", "clone", "p1", "New", "one"}, "clone_profile", R"({"id":"p1","name":"New one"})", ""},
    {{"profile", "remove", "p1"}, "delete_profile", R"({"id":"p1"})", ""},
    {{"countries", "list"}, "get_country_rules", "{}", ""},
    {{"countries", "set", "us,ca"}, "set_country_rules", R"({"blocked_countries":["US","CA"]})", ""},
    {{"countries", "set", "us, ca"}, "set_country_rules", R"({"blocked_countries":["US"," CA"]})", ""},
    {{"countries", "set", "a,,b,"}, "set_country_rules", R"({"blocked_countries":["A","","B",""]})", ""},
    {{"countries", "set", "é,ß,ǆ"}, "set_country_rules", R"({"blocked_countries":["É","ß","Ǆ"]})", ""},
    {{"countries", "clear"}, "set_country_rules", R"({"blocked_countries":[]})", ""},
    {{"parental", "apply"}, "apply_parental_preset", "{}", ""},
    {{"activity"}, "get_activity_summary", "{}", ""},
    {{"activity", "d1,d2"}, "get_activity_summary", R"({"device_ids":"d1,d2"})", ""},
    {{"topic", "preview", "safe", "search"}, "preview_topic", R"({"query":"safe search"})", ""},
    {{"topic", "enable", "t1"}, "set_topic_enabled", R"({"enabled":true,"topic_id":"t1"})", ""},
    {{"topic", "disable", "t1"}, "set_topic_enabled", R"({"enabled":false,"topic_id":"t1"})", ""},
    {{"allow", "example.com"}, "add_rule", R"({"domain":"example.com","kind":"allow"})", ""},
    {{"block", "example.com"}, "add_rule", R"({"domain":"example.com","kind":"block"})", ""},
    {{"rules"}, "list_rules", "{}", ""},
    {{"remove-rule", "r1"}, "remove_rule", R"({"id":"r1"})", ""},
    {{"devices"}, "list_devices", "{}", ""},
    {{"device", "add", "Kid"}, "register_device", R"({"label":"Kid","platform":"generic"})", ""},
    {{"device", "add", "Kid", "windows"}, "register_device", R"({"label":"Kid","platform":"windows"})", ""},
    {{"device", "add", "Kid", "windows", "p1,p2"}, "register_device",
     R"({"label":"Kid","platform":"windows","profile_ids":["p1","p2"]})", ""},
    {{"device", "assign", "d1", "p1,p2"}, "update_device", R"({"id":"d1","profile_ids":["p1","p2"]})", ""},
    {{"device", "assign", "d1", ""}, "update_device", R"({"id":"d1","profile_ids":[""]})", ""},
    {{"device", "group", "d1", "kids"}, "update_device", R"({"group":"kids","id":"d1"})", ""},
    {{"device", "remove", "d1"}, "remove_device", R"({"id":"d1"})", ""},
    {{"setup", "windows"}, "get_setup", R"({"platform":"windows"})", ""},
    {{"setup", "windows", "dev_42"}, "get_setup", R"({"device_id":"dev_42","platform":"windows"})", ""},
    {{"setup", "windows", "Dev_42"}, "get_setup", R"({"label":"Dev_42","platform":"windows"})", ""},
    {{"setup", "windows", "kitchen"}, "get_setup", R"({"label":"kitchen","platform":"windows"})", ""},
    {{"setup", "windows", "dev_"}, "get_setup", R"({"device_id":"dev_","platform":"windows"})", ""},
    {{"setup", "windows", ""}, "get_setup", R"({"label":"","platform":"windows"})", ""},
    {{"explain", "example.com"}, "explain_domain", R"({"domain":"example.com"})", ""},
    {{"test", "start"}, "start_setup_test", "{}", ""},
    {{"test", "check", "N1"}, "check_setup_test", R"({"nonce":"N1"})", ""},
    {{"test", "check", "N1", "dev_3"}, "check_setup_test", R"({"device_id":"dev_3","nonce":"N1"})", ""},
    {{"test", "check", "N1", "kitchen"}, "check_setup_test", R"({"device_id":"kitchen","nonce":"N1"})", ""},
    {{"download", "mac", "out.mobileconfig"}, "get_apple_profile", "{}", ""},
    {{"download", "iphone", "o"}, "get_apple_profile", "{}", ""},
    {{"download", "ipad", "o", "kid"}, "get_apple_profile", R"({"label":"kid"})", ""},
    {{"download", "apple", "out.mobileconfig", "dev_7"}, "get_apple_profile", R"({"device_id":"dev_7"})", ""},
    {{"download", "linux", "out.conf"}, "get_setup", R"({"platform":"linux"})", ""},
    {{"download", "windows", "s.ps1", "dev_1"}, "get_setup", R"({"device_id":"dev_1","platform":"windows"})", ""},
    {{"call", "t", R"({"a":1,"b":[true,null]})"}, "t", R"({"a":1,"b":[true,null]})", ""},
    {{"call", "t", " {} "}, "t", "{}", ""},
    {{"call", "t", "null"}, "t", "null", ""},
    {{"call", "tools", "{}"}, "tools", "{}", ""},

    // The profile prefix.
    {{"--profile", "P", "status"}, "get_profile", R"({"profile_id":"P"})", ""},
    {{"--profile", "", "status"}, "get_profile", R"({"profile_id":""})", ""},
    {{"--profile", "P", "tools"}, "tools", R"({"profile_id":"P"})", ""},
    {{"--profile", "A", "call", "t", R"({"profile_id":"B"})"}, "t", R"({"profile_id":"B"})", ""},
    {{"--profile", "A", "call", "t", R"({"x":1})"}, "t", R"({"profile_id":"A","x":1})", ""},
    {{"--profile", "A", "call", "t", "null"}, "t", "null", ""},
    {{"--profile", "A", "pause", "3"}, "update_profile", R"({"pause_hours":3,"profile_id":"A"})", ""},
    {{"--profile"}, "", "", kInvalid},
    {{"--profile", "P"}, "", "", "a command is required"},
    {{"--profile", "P", "--profile", "Q", "status"}, "", "", kInvalid},
    {{"status", "--profile", "P"}, "", "", kInvalid},
    {{"--profile", "P", "login"}, "", "", kInvalid},
    {{"--profile", "P", "logout"}, "", "", kInvalid},

    // Hours.
    {{"pause", "+7"}, "update_profile", R"({"pause_hours":7})", ""},
    {{"pause", "007"}, "update_profile", R"({"pause_hours":7})", ""},
    {{"pause", "1"}, "update_profile", R"({"pause_hours":1})", ""},
    {{"pause", "23"}, "update_profile", R"({"pause_hours":23})", ""},
    {{"pause", "0"}, "", "", kHours},
    {{"pause", "24"}, "", "", kHours},
    {{"pause", "-3"}, "", "", kHours},
    {{"pause", "1.5"}, "", "", kHours},
    {{"pause", ""}, "", "", kHours},
    {{"pause", "+"}, "", "", kHours},
    {{"pause", "+-3"}, "", "", kHours},
    {{"pause", " 3"}, "", "", kHours},
    {{"pause", "0x3"}, "", "", kHours},
    {{"pause", "99999999999999999999999"}, "", "", kHours},
    {{"pause", "3", "now"}, "", "", kInvalid},

    // Wrong counts and unknown words.
    {{"HELP"}, "", "", kInvalid},
    {{"Version"}, "", "", kInvalid},
    {{"-h"}, "", "", kInvalid},
    {{"version", "extra"}, "", "", kInvalid},
    {{"resume", "2"}, "", "", kInvalid},
    {{"tools", "x"}, "", "", kInvalid},
    {{"countries", "list", "extra"}, "", "", kInvalid},
    {{"countries", "set"}, "", "", kInvalid},
    {{"countries"}, "", "", kInvalid},
    {{"topic", "preview"}, "", "", kInvalid},
    {{"topic", "enable", "t1", "x"}, "", "", kInvalid},
    {{"enable", "T1"}, "", "", kInvalid},
    {{"profile", "clone", "p1"}, "", "", kInvalid},
    {{"profile", "remove", "p1", "x"}, "", "", kInvalid},
    {{"device", "add"}, "", "", kInvalid},
    {{"device", "add", "a", "b", "c", "d"}, "", "", kInvalid},
    {{"setup"}, "", "", kInvalid},
    {{"test", "check"}, "", "", kInvalid},
    {{"download", "android", "out.txt"}, "", "", kInvalid},
    {{"download", "Mac", "out"}, "", "", kInvalid},
    {{"download", "mac"}, "", "", kInvalid},
    {{"download", "mac", "o", "d", "x"}, "", "", kInvalid},
    {{"call", "", "{}"}, "", "", kInvalid},
    {{"call", "t", "{}", "x"}, "", "", kInvalid},
    {{"call", "t"}, "", "", kInvalid},

    // "call" decoding errors come from the JSON reader, before the name.
    {{"call", "t", "[1]"}, "", "", "json: cannot unmarshal array into an argument object"},
    {{"call", "t", "\"s\""}, "", "", "json: cannot unmarshal string into an argument object"},
    {{"call", "", "[1]"}, "", "", "json: cannot unmarshal array into an argument object"},
    {{"call", "t", "{"}, "", "", "unexpected end of JSON input"},
    {{"call", "t", ""}, "", "", "unexpected end of JSON input"},
    {{"call", "t", "{} x"}, "", "", "invalid character 'x' after top-level value"},
    {{"call", "t", "{'a':1}"}, "", "", "invalid character '\\'' looking for beginning of object key string"},
};

TEST(Grammar, Table) {
  for (const auto& c : kCases) {
    std::string line;
    for (const auto& w : c.words) line += "[" + w + "]";
    SCOPED_TRACE(line);
    auto got = command(c.words);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->name, c.tool);
      EXPECT_EQ(compactSorted(got->arguments), c.arguments);
    } else {
      ASSERT_FALSE(got.has_value()) << got->name;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(Grammar, EmptyWordsNeedACommand) {
  auto got = command({});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "a command is required");
}

TEST(Grammar, PauseHoursIsAnInteger) {
  auto got = command({"pause", "7"});
  ASSERT_TRUE(got);
  EXPECT_TRUE((*got->arguments)["pause_hours"].is_number_integer());
  EXPECT_EQ(json::compact((*got->arguments)), R"({"pause_hours":7})");
}

TEST(Grammar, CallKeepsWordsAsTyped) {
  // Invalid UTF-8 in a JSON text reads as U+FFFD rather than failing.
  auto got = command({"call", "t", "{\"a\":\"\xff\"}"});
  ASSERT_TRUE(got);
  EXPECT_EQ((*got->arguments)["a"], "\xef\xbf\xbd");
}

TEST(Grammar, CommandWordsInUsageOrder) {
  const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> want = {
      {"tools", {}},
      {"status", {}},
      {"pause", {}},
      {"resume", {}},
      {"profiles", {}},
      {"profile", {"create", "clone", "remove"}},
      {"countries", {"list", "set", "clear"}},
      {"parental", {"apply"}},
      {"activity", {}},
      {"topic", {"preview", "enable", "disable"}},
      {"allow", {}},
      {"block", {}},
      {"rules", {}},
      {"remove-rule", {}},
      {"devices", {}},
      {"device", {"add", "assign", "group", "remove"}},
      {"setup", {}},
      {"explain", {}},
      {"test", {"start", "check"}},
      {"download", {"mac", "iphone", "ipad", "apple", "windows", "linux"}},
      {"call", {}},
  };
  std::vector<std::pair<std::string_view, std::vector<std::string_view>>> got;
  for (const auto& w : commandWords()) got.emplace_back(w.word, w.subwords);
  EXPECT_EQ(got, want);
}

// Every listed word leads to an accepted command once enough further words
// follow it, so the list never names a word the grammar refuses.
TEST(Grammar, CommandWordsAreAccepted) {
  for (const auto& entry : commandWords()) {
    std::vector<std::string_view> seconds = entry.subwords;
    if (seconds.empty()) seconds.push_back("");
    for (std::string_view second : seconds) {
      bool accepted = false;
      for (std::size_t extra = 0; extra <= 3 && !accepted; ++extra) {
        std::vector<std::string> words{std::string(entry.word)};
        if (!second.empty()) words.emplace_back(second);
        for (std::size_t i = 0; i < extra; ++i) words.emplace_back(i == 0 ? "x" : "{}");
        auto got = command(words);
        accepted = got || got.error().message() != kInvalid;
      }
      EXPECT_TRUE(accepted) << entry.word << " " << second;
    }
  }
}

// A "download" invocation carries the platform word and the output file
// as typed, after any profile prefix; no other command carries a file.
TEST(Grammar, DownloadCarriesTheSetupFile) {
  struct Case {
    std::vector<std::string> words;
    bool found;
    std::string platform, file;
  } cases[] = {
      {{"download", "mac", "a.mobileconfig"}, true, "mac", "a.mobileconfig"},
      {{"download", "apple", "", "dev_1"}, true, "apple", ""},
      {{"--profile", "P", "download", "linux", "r.conf", "dev_1"}, true, "linux", "r.conf"},
      {{"--profile", "download", "linux", "x"}, false, "", ""},
      {{"setup", "linux", "x"}, false, "", ""},
      {{"call", "get_setup", R"({"platform":"linux"})"}, false, "", ""},
  };
  for (const auto& c : cases) {
    auto got = command(c.words);
    ASSERT_EQ(got && got->setupFile.has_value(), c.found) << c.words.back();
    if (c.found) {
      EXPECT_EQ(got->setupFile->platform, c.platform);
      EXPECT_EQ(got->setupFile->outputFile, c.file);
    }
  }
}

}  // namespace
}  // namespace tw::frontend
