/*
 * Checks the saving of setup files and the JSON printer against real files in temporary
 * directories. The tests feed hand-written answers to saveSetupFile, then compare the summary or
 * error text and look at what is on disk. Refusals must leave no file, and existing files and
 * links must stay untouched. The helpers that look at existence and file mode have one version for
 * Windows and one for other systems.
 */
#include "cli/output.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/cli.h"
#include "support/fakes.h"

namespace tw::cli {
namespace {

using tw::testing::tempDir;

// Builds an answer flagged as structured. The text must be valid JSON, because the parse result is
// dereferenced directly.
session::toolOutput structured(const char* text) {
  return {*json::parse(text), true};
}

// A failed read is recorded as a test failure with the path, and the test carries on with whatever
// was read.
std::string fileText(const std::string& path) {
  std::string s;
  EXPECT_TRUE(tw::testing::readFile(path, s)) << path;
  return s;
}

#ifdef _WIN32
// symlink_status looks at the link itself, so a dangling link counts as existing. The error_code
// overload keeps a missing path from throwing.
bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// No owner-only bits on Windows: a saved file is an ordinary file, not
// read-only.
void expectSavedMode(const std::string& path) {
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & _S_IWRITE, 0u);
}
#else
// lstat does not follow links, so a dangling link counts as existing, which a plain stat would
// miss.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

void expectSavedMode(const std::string& path) {
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries, leaving just the permissions to
  // compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}
#endif

// The three Apple words share one path through the code. The "apple" row has the "mac" text broken
// by LF and CRLF, and both must decode to the same 16 bytes.
TEST(SetupFile, WritesEachPlatform) {
  const struct {
    const char* Platform;
    const char* Answer;
    std::string Content;
  } cases[] = {
      {"mac", R"({"content_base64":"PD94bWw+CjxwbGlzdC8+Cg=="})", "<?xml>\n<plist/>\n"},
      {"apple", R"({"content_base64":"PD94bWw+\nCjxwbGlz\r\ndC8+Cg=="})", "<?xml>\n<plist/>\n"},
      // Unused bits set in the last character, as some encoders leave them.
      {"iphone", R"({"content_base64":"QR=="})", "A"},
      {"linux", R"({"systemd_resolved_conf":"[Resolve]\nDNS=1.2.3.4","other":1})",
       "[Resolve]\nDNS=1.2.3.4"},
      {"windows", R"({"powershell_command":"Set-DnsClient"})",
       "# Tarn Wick encrypted DNS setup. Review before running as administrator.\nSet-DnsClient\n"},
      {"windows", R"({"powershell_command":""})",
       "# Tarn Wick encrypted DNS setup. Review before running as administrator.\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Answer);
    // A new directory for each case, since the file name repeats and saving refuses a name that
    // exists.
    tempDir dir;
    const std::string path = dir / "setup.out";
    auto summary = saveSetupFile(c.Platform, path, structured(c.Answer));
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_EQ(fileText(path), c.Content);
    // Comparing the whole text pins the member names, their order and the byte count. The path
    // goes through json::quote because it may hold characters JSON must escape, such as Windows
    // backslashes.
    EXPECT_EQ(json::compact(*summary),
              R"({"bytes":)" + std::to_string(c.Content.size()) +
                  R"(,"installed":false,"next_step":"Review the file and approve installation on the target device. Then verify DNS from that device.","saved_to":)" +
                  json::quote(path) + "}");
    expectSavedMode(path);
  }
}

TEST(SetupFile, WindowsHeaderIs72Characters) {
  tempDir dir;
  auto summary = saveSetupFile("windows", dir / "s.ps1", structured(R"({"powershell_command":""})"));
  ASSERT_TRUE(summary);
  // With an empty command the file is the 72 header characters, the header's line feed and the
  // closing line feed: 72 + 1 + 1 = 74.
  EXPECT_EQ((*summary)["bytes"], 74);
}

// Covers each check that comes before the file is created: answer shape, platform word, member
// type and base64 text. A null Message marks the one row that must succeed: "PD94" is a full group
// of four characters, while "PD9" just below it is one short and is refused.
TEST(SetupFile, RefusalsCreateNoFile) {
  const struct {
    const char* Platform;
    session::toolOutput Output;
    const char* Message;
  } cases[] = {
      {"mac", {*json::parse(R"({"content":[]})"), false}, "unexpected setup-file response"},
      {"mac", structured("[1]"), "unexpected setup-file response"},
      {"mac", structured(R"("x")"), "unexpected setup-file response"},
      {"android", structured(R"({"content_base64":""})"),
       "this platform has no downloadable setup file; use tarnwick setup instead"},
      {"Mac", structured(R"({"content_base64":""})"),
       "this platform has no downloadable setup file; use tarnwick setup instead"},
      {"mac", structured(R"({"content_base64":5})"), "missing Apple configuration file"},
      {"ipad", structured(R"({})"), "missing Apple configuration file"},
      {"mac", structured(R"({"content_base64":"PD94"})"), nullptr},  // valid: 3 bytes
      {"mac", structured(R"({"content_base64":"PD9"})"), "invalid Apple configuration file"},
      {"mac", structured(R"({"content_base64":"PD9*"})"), "invalid Apple configuration file"},
      {"mac", structured(R"({"content_base64":"PD 94"})"), "invalid Apple configuration file"},
      {"linux", structured(R"({"systemd_resolved_conf":null})"), "missing Linux setup configuration"},
      {"windows", structured(R"({"powershell_command":["x"]})"), "missing Windows setup command"},
  };
  for (const auto& c : cases) {
    tempDir dir;
    const std::string path = dir / "out";
    auto summary = saveSetupFile(c.Platform, path, c.Output);
    if (!c.Message) {
      EXPECT_TRUE(summary);
      continue;
    }
    ASSERT_FALSE(summary) << c.Message;
    EXPECT_EQ(summary.error().message(), c.Message);
    EXPECT_FALSE(exists(path)) << c.Message;
  }
}

TEST(SetupFile, NeverReplacesAnything) {
  tempDir dir;
  const std::string path = dir / "existing";
  tw::testing::writeFile(path, "keep me");
  auto summary = saveSetupFile("linux", path, structured(R"({"systemd_resolved_conf":"new"})"));
  ASSERT_FALSE(summary);
  EXPECT_TRUE(summary.error().message().starts_with(
      "could not save setup file (choose a new filename): "))
      << summary.error().message();
  // The message must also name the path, so the user can tell which file was in the way.
  EXPECT_NE(summary.error().message().find(path), std::string::npos);
  EXPECT_EQ(fileText(path), "keep me");

  // No folder is created on the way.
  auto missing = saveSetupFile("linux", dir / "no/such/file", structured(R"({"systemd_resolved_conf":"x"})"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("could not save setup file (choose a new filename): "));
  EXPECT_FALSE(exists(dir / "no"));
}

#ifndef _WIN32  // making links needs a privilege on Windows (and Wine maps them poorly)
TEST(SetupFile, NeverFollowsALink) {
  tempDir dir;
  // A link is refused too, and its target left alone.
  const std::string target = dir / "target";
  tw::testing::writeFile(target, "target");
  ASSERT_EQ(symlink(target.c_str(), (dir / "link").c_str()), 0);
  EXPECT_FALSE(saveSetupFile("linux", dir / "link", structured(R"({"systemd_resolved_conf":"x"})")));
  EXPECT_EQ(fileText(target), "target");
  // A dangling link is the harder case: an ordinary create would follow it and make "nowhere", so
  // the test also checks that this target did not appear.
  ASSERT_EQ(symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  EXPECT_FALSE(saveSetupFile("linux", dir / "dangling", structured(R"({"systemd_resolved_conf":"x"})")));
  EXPECT_FALSE(exists(dir / "nowhere"));
}
#endif

TEST(Print, IndentedWithOneLineFeed) {
  testing::stringStream out;
  auto v = json::parse(R"({"b":1,"a":"<x>","big":1e21,"small":0.0000001})");
  ASSERT_TRUE(v);
  ASSERT_TRUE(print(out, json::sorted(*v)));
  EXPECT_EQ(out.Text,
            "{\n  \"a\": \"\\u003cx\\u003e\",\n  \"b\": 1,\n  \"big\": 1e+21,\n  \"small\": 1e-7\n}\n");
}

}  // namespace
}  // namespace tw::cli
