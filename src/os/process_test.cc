#include "os/process.h"
#include "support/fakes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <windows.h>
#include <shellapi.h>
#endif

namespace tw::process {
namespace {

using words = std::vector<std::string>;

const std::string kURL = "https://api.tarnwick.example/oauth/authorize?a=1&b=2";

// The command that opens kURL on each system.
const struct browserCase {
  const char* Name;
  std::map<std::string, std::string, std::less<>> Vars;
  words Want;
} kBrowserCases[] = {
#if defined(_WIN32)
    {"default", {}, {"rundll32", "url.dll,FileProtocolHandler", kURL}},
    {"browser ignored", {{"BROWSER", "firefox"}}, {"rundll32", "url.dll,FileProtocolHandler", kURL}},
#else
    {"browser set", {{"BROWSER", "/opt/my browser/run"}}, {"/opt/my browser/run", kURL}},
#if defined(__APPLE__)
    {"default", {}, {"open", kURL}},
    {"browser empty", {{"BROWSER", ""}}, {"open", kURL}},
#else
    {"default", {}, {"xdg-open", kURL}},
    {"browser empty", {{"BROWSER", ""}}, {"xdg-open", kURL}},
#endif
#endif
};

TEST(ProcessTest, BrowserCommand) {
  for (const auto& c : kBrowserCases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(browserCommand(testing::mapEnvironment(c.Vars), kURL), c.Want);
  }
}

TEST(ProcessTest, StartDetachedReportsWhatCannotStart) {
  EXPECT_FALSE(startDetached({}));
  EXPECT_FALSE(startDetached({"tarnwick-no-such-program-7f3a"}));
  EXPECT_FALSE(startDetached({"/nonexistent/tarnwick/program", "x"}));
}

#ifndef _WIN32

class ProcessDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tw-process-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_;
};

// Reads everything one writer puts into the FIFO at path, giving up when
// nothing happens for timeoutMs. Opened without blocking, the FIFO reports
// neither data nor end until a writer has come.
std::string readFifo(const std::string& path, int timeoutMs) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "<open failed>";
  std::string got;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) {
      got += "<timed out>";
      break;
    }
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      got.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EAGAIN) continue;
    break;  // the writer closed its end
  }
  ::close(fd);
  return got;
}

TEST_F(ProcessDirTest, StartDetachedPassesUrlAsOneWord) {
  const std::string fifo = dir_ + "/argv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string url = "http://x/?a=1&b=$(touch " + dir_ + "/pwned);c`touch " + dir_ +
                          "/pwned2`|d>e 'f\" g\\h";
  // The receiving program is a shell on purpose: it writes its first
  // argument, which only stays whole if no shell split it on the way.
  ASSERT_TRUE(startDetached({"/bin/sh", "-c", "printf %s \"$1\" > \"$2\"", "sh", url, fifo}));
  EXPECT_EQ(readFifo(fifo, 5000), url);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/pwned"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/pwned2"));
}

TEST_F(ProcessDirTest, StartDetachedSearchesPath) {
  const std::string fifo = dir_ + "/argv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // "sh" by name alone is found on the search path.
  ASSERT_TRUE(startDetached({"sh", "-c", "printf started > \"$1\"", "sh", fifo}));
  EXPECT_EQ(readFifo(fifo, 5000), "started");
}

#else  // _WIN32

std::string utf8(const wchar_t* w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? static_cast<std::size_t>(n - 1) : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

// The program gets its words back from the command line the way the C
// runtime splits it: every word must come back whole and unchanged, or the
// sign-in URL would reach rundll32 cut up.
TEST(ProcessTest, CommandLineSplitsBackIntoTheSameWords) {
  const words cases[] = {
      {"rundll32", "url.dll,FileProtocolHandler",
       "https://api.tarnwick.example/oauth/authorize?a=1&b=%20|c>d^e"},
      {"rundll32", "two words", "", "tab\there", "new\nline"},
      {"rundll32", "say \"hi\"", "\"", "\"\"", "a\\\"b"},
      {"rundll32", "C:\\dir\\", "C:\\dir\\\\", "\\\\server\\share", "trailing space\\ "},
      {"rundll32", "Caf\u00e9 \u65e5\u672c \U0001F600"},
  };
  for (const auto& want : cases) {
    const std::wstring line = commandLine(want);
    SCOPED_TRACE(utf8(line.c_str()));
    int n = 0;
    wchar_t** split = CommandLineToArgvW(line.c_str(), &n);
    ASSERT_NE(split, nullptr);
    words back;
    for (int i = 0; i < n; ++i) back.push_back(utf8(split[i]));
    LocalFree(split);
    EXPECT_EQ(back, want);
  }
}

#endif  // _WIN32

}  // namespace
}  // namespace tw::process
