/*
 * Checks the command grammar from both sides: which tool, arguments or error text a line of words
 * gives, and whether the published list of command words agrees with what the parser accepts. Two
 * table-driven tests run accepted forms from the shared grammar rows and a local table made up
 * mostly of refusals. Smaller tests cover single points such as number type, byte handling and the
 * setup file of a download. Arguments are compared as compact JSON text with sorted keys, and
 * errors by their exact message, so rewording a message means changing it here too.
 */
#include "cli/command.h"

#include <gtest/gtest.h>

#include "support/grammar.h"

namespace tw::cli {
namespace {

// Error decides how a case is read: when it is empty the line must be accepted and Tool and
// Arguments are compared, otherwise only the message is.
struct grammarCase {
  std::vector<std::string> Words;
  std::string Tool;       // expected tool name, empty when an error is expected
  std::string Arguments;  // compact JSON of the argument object, "null" for none
  std::string Error;      // expected error message
};

// Writes the argument object in key order so cases do not depend on the
// order in which members were set.
std::string compactSorted(const std::optional<json::jsonValue>& v) {
  // An invocation without arguments reads as "null", while one with an empty object reads as "{}",
  // so the two stay distinct.
  return v ? json::compact(json::sorted(*v)) : "null";
}

// Written out again because the constant in command.cc is local to that file; the two texts must
// stay equal.
const std::string kInvalid = "invalid command; run tarnwick help";
const std::string kHours = "pause duration must be a whole number from 1 to 23 hours";

// Neighbouring cases mark the edges: 1 and 23 hours pass while 0 and 24 fail, and several commands
// are given one word too few or too many.
const grammarCase kCases[] = {
    // The profile prefix, where it fails.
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

TEST(Grammar, EveryRow) {
  for (const auto& row : testing::kGrammarRows) {
    std::string line;
    // The brackets make empty words and words with spaces visible in the failure trace.
    for (const auto& w : row.Words) line += "[" + w + "]";
    SCOPED_TRACE(line);
    auto got = command(row.Words);
    // Must stop the test on failure, since the next lines read the value.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Name, row.Tool);
    EXPECT_EQ(compactSorted(got->Arguments), row.Arguments);
  }
}

TEST(Grammar, Table) {
  for (const auto& c : kCases) {
    std::string line;
    for (const auto& w : c.Words) line += "[" + w + "]";
    SCOPED_TRACE(line);
    auto got = command(c.Words);
    if (c.Error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->Name, c.Tool);
      EXPECT_EQ(compactSorted(got->Arguments), c.Arguments);
    } else {
      // The tool name is printed only if the line was accepted by mistake, when there is a value
      // to read.
      ASSERT_FALSE(got.has_value()) << got->Name;
      EXPECT_EQ(got.error().message(), c.Error);
    }
  }
}

TEST(Grammar, EmptyWordsNeedACommand) {
  // No words at all gives the same message as a profile prefix with nothing after it.
  auto got = command({});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "a command is required");
}

TEST(Grammar, PauseHoursIsAnInteger) {
  auto got = command({"pause", "7"});
  ASSERT_TRUE(got);
  // Checks the stored type itself, so the hours can be neither a string nor a floating-point
  // number.
  EXPECT_TRUE((*got->Arguments)["pause_hours"].is_number_integer());
  EXPECT_EQ(json::compact((*got->Arguments)), R"({"pause_hours":7})");
}

TEST(Grammar, CallKeepsWordsAsTyped) {
  // Invalid UTF-8 in a JSON text reads as U+FFFD rather than failing.
  auto got = command({"call", "t", "{\"a\":\"\xff\"}"});
  ASSERT_TRUE(got);
  // These three bytes are U+FFFD in UTF-8, which takes the place of the single invalid byte 0xFF.
  EXPECT_EQ((*got->Arguments)["a"], "\xef\xbf\xbd");
}

TEST(Grammar, CommandWordsInUsageOrder) {
  // Order counts at both levels: command words follow their first row in the table, and sub-words
  // follow the rows that add them. The two download rows merge into one entry with six platform
  // words.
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
  // commandWord has no equality operator, so its members are copied into pairs that can be
  // compared.
  for (const auto& w : commandWords()) got.emplace_back(w.Word, w.Subwords);
  EXPECT_EQ(got, want);
}

// Every listed word leads to an accepted command once enough further words
// follow it, so the list never names a word the grammar refuses.
TEST(Grammar, CommandWordsAreAccepted) {
  for (const auto& entry : commandWords()) {
    std::vector<std::string_view> seconds = entry.Subwords;
    // The empty string stands for "no second word", so that a command without sub-words still gets
    // one round.
    if (seconds.empty()) seconds.push_back("");
    for (std::string_view second : seconds) {
      bool accepted = false;
      // Tries longer lines until one is accepted: "device assign" fails with no extra word and
      // with one, and passes with two.
      for (std::size_t extra = 0; extra <= 3 && !accepted; ++extra) {
        std::vector<std::string> words{std::string(entry.Word)};
        if (!second.empty()) words.emplace_back(second);
        // The first extra word is plain text and the later ones are JSON objects, so that "call x
        // {}" can be decoded.
        for (std::size_t i = 0; i < extra; ++i) words.emplace_back(i == 0 ? "x" : "{}");
        auto got = command(words);
        // Any message other than kInvalid shows that a row matched and only its argument was
        // refused, which is enough here.
        accepted = got || got.error().message() != kInvalid;
      }
      EXPECT_TRUE(accepted) << entry.Word << " " << second;
    }
  }
}

// A "download" invocation carries the platform word and the output file
// as typed, after any profile prefix; no other command carries a file.
TEST(Grammar, DownloadCarriesTheSetupFile) {
  // Found is false both for a refused line and for an accepted one without a setup file. In
  // "--profile download linux x" the word "download" is taken as the profile ID, which leaves
  // "linux" as an unknown command.
  struct testCase {
    std::vector<std::string> Words;
    bool Found;
    std::string Platform, File;
  } cases[] = {
      {{"download", "mac", "a.mobileconfig"}, true, "mac", "a.mobileconfig"},
      {{"download", "apple", "", "dev_1"}, true, "apple", ""},
      {{"--profile", "P", "download", "linux", "r.conf", "dev_1"}, true, "linux", "r.conf"},
      {{"--profile", "download", "linux", "x"}, false, "", ""},
      {{"setup", "linux", "x"}, false, "", ""},
      {{"call", "get_setup", R"({"platform":"linux"})"}, false, "", ""},
  };
  for (const auto& c : cases) {
    auto got = command(c.Words);
    // The result is tested before SetupFile is read, so refused lines can share this check with
    // accepted ones.
    ASSERT_EQ(got && got->SetupFile.has_value(), c.Found) << c.Words.back();
    if (c.Found) {
      EXPECT_EQ(got->SetupFile->Platform, c.Platform);
      EXPECT_EQ(got->SetupFile->OutputFile, c.File);
    }
  }
}

}  // namespace
}  // namespace tw::cli
