#include "os/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "support/cli.h"
#include "support/file_size_limit.h"
#include "support/held_file.h"
#include "support/fakes.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#else
#include <windows.h>
#endif

namespace tw::files {
namespace {

struct configDirCase {
  const char* Name;
  std::map<std::string, std::string, std::less<>> Vars;
  const char* Want;  // nullptr when an error is expected
  const char* Error;
};

// Where each system keeps per-user configuration.
const configDirCase kConfigDirCases[] = {
#if defined(_WIN32)
    {"appdata", {{"AppData", "C:\\Users\\u\\AppData\\Roaming"}},
     "C:\\Users\\u\\AppData\\Roaming", nullptr},
    {"appdata empty", {{"AppData", ""}}, nullptr, "%AppData% is not defined"},
    {"appdata unset", {}, nullptr, "%AppData% is not defined"},
#elif defined(__APPLE__)
    {"home", {{"HOME", "/Users/u"}}, "/Users/u/Library/Application Support", nullptr},
    {"home empty", {{"HOME", ""}}, nullptr, "$HOME is not defined"},
    {"home unset", {}, nullptr, "$HOME is not defined"},
#else
    {"xdg absolute", {{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/home/u"}}, "/cfg", nullptr},
    {"xdg without home", {{"XDG_CONFIG_HOME", "/cfg"}}, "/cfg", nullptr},
    {"xdg relative", {{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "/home/u"}}, "/home/u/.config",
     nullptr},
    {"xdg empty", {{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.config", nullptr},
    {"home only", {{"HOME", "/home/u"}}, "/home/u/.config", nullptr},
    {"nothing", {}, nullptr, "neither $XDG_CONFIG_HOME nor $HOME are defined"},
    {"home empty", {{"HOME", ""}}, nullptr, "neither $XDG_CONFIG_HOME nor $HOME are defined"},
    {"xdg relative no home", {{"XDG_CONFIG_HOME", "cfg"}}, nullptr,
     "neither $XDG_CONFIG_HOME nor $HOME are defined"},
#endif
};

TEST(FilesTest, UserConfigDir) {
  for (const auto& c : kConfigDirCases) {
    SCOPED_TRACE(c.Name);
    auto dir = userConfigDir(testing::mapEnvironment(c.Vars));
    if (c.Want) {
      ASSERT_TRUE(dir) << dir.error().message();
      EXPECT_EQ(*dir, c.Want);
    } else {
      ASSERT_FALSE(dir);
      EXPECT_EQ(dir.error().message(), c.Error);
    }
  }
}

// Each test works in a fresh folder of its own under the temporary folder.
class FilesDirTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return tmp_ / name; }

  void put(const std::string& name, const std::string& data) {
    auto f = createNew(path(name), 0644);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE(f->write(data));
    ASSERT_TRUE(f->close());
  }

  std::string contents(const std::string& name) const {
    auto data = readFile(path(name));
    EXPECT_TRUE(data) << data.error().message();
    return data.value_or("");
  }

  // The names in the folder (the test's own by default), sorted.
  std::vector<std::string> names(const std::string& folder = {}) const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder.empty() ? dir_ : folder))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // The temporary file of a prepared replacement: the one name in the
  // test's folder other than target's.
  std::string pendingFile(const std::string& target) const {
    for (const auto& n : names())
      if (n != target) return path(n);
    return {};
  }

#ifdef _WIN32
  void makeReadOnly(const std::string& name) {
    ASSERT_TRUE(SetFileAttributesA(path(name).c_str(), FILE_ATTRIBUTE_READONLY));
  }

  // Windows has no owner-only bits to check.
  static void expectOwnerOnly(const std::string&) {}
#else
  static unsigned modeOf(const std::string& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  static void expectOwnerOnly(const std::string& p) { EXPECT_EQ(modeOf(p), 0600u); }
#endif

  tw::testing::tempDir tmp_;
  const std::string dir_ = tmp_.path();
};

// join on each system.
const struct joinCase {
  const char* Dir;
  const char* Name;
  const char* Want;
} kJoinCases[] = {
#ifdef _WIN32
    {"C:\\Users\\u\\AppData\\Roaming", "tarnwick", "C:\\Users\\u\\AppData\\Roaming\\tarnwick"},
    {"C:/Users/u//AppData/", "tarnwick/credentials.json",
     "C:\\Users\\u\\AppData\\tarnwick\\credentials.json"},
    {"C:\\a\\.\\b", "..\\c", "C:\\a\\c"},
    {"C:\\a", "..\\..\\..", "C:\\"},
    {"\\\\host\\share\\a", "..\\..", "\\\\host\\share\\"},
    {"a", "..\\..", ".."},
    {"", "b", "b"},
#else
    {"/home/u/.config", "tarnwick", "/home/u/.config/tarnwick"},
    {"/home/u/.config/", "tarnwick/credentials.json", "/home/u/.config/tarnwick/credentials.json"},
    {"/a//b///", "c", "/a/b/c"},
    {"/a/./b", "./c/.", "/a/b/c"},
    {"/a/b", "../c", "/a/c"},
    {"/a", "../../..", "/"},
    {"a", "../..", ".."},
    {"../a", "b/../../..", "../.."},
    {"a", "..", "."},
    {"", "b", "b"},
    {"a/", "", "a"},
    {"", "", ""},
#endif
};

TEST(FilesTest, JoinNormalises) {
  for (const auto& c : kJoinCases) {
    SCOPED_TRACE(std::string(c.Dir) + " + " + c.Name);
    EXPECT_EQ(join(c.Dir, c.Name), c.Want);
  }
}

struct absoluteCase {
  const char* Path;
  std::string Want;
};

// absolute on each system, relative paths taken from cwd.
#ifdef _WIN32
std::vector<absoluteCase> absoluteCases(const std::string& cwd) {
  return {
      {"C:/a/./b//../c/", "C:\\a\\c"},
      {"setup.ps1", cwd + "\\setup.ps1"},
      {"x/../y", cwd + "\\y"},
      {"", cwd},
  };
}
#else
std::vector<absoluteCase> absoluteCases(const std::string& cwd) {
  return {
      {"/a/./b//../c/", "/a/c"},
      {"/..", "/"},
      {"profile.mobileconfig", cwd + "/profile.mobileconfig"},
      {"./x/../y", cwd + "/y"},
      {".", cwd},
      {"", cwd},
  };
}
#endif

TEST(FilesTest, AbsoluteNormalises) {
  const std::string cwd = std::filesystem::current_path().string();
  for (const auto& c : absoluteCases(cwd)) {
    SCOPED_TRACE(c.Path);
    EXPECT_EQ(absolute(c.Path), c.Want);
  }
}

#ifndef _WIN32

TEST_F(FilesDirTest, ReadFileErrors) {
  auto missing = readFile(path("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + path("none") + ": no such file or directory");
  EXPECT_TRUE(missing.error().is(errorKind::NotFound));

  auto folder = readFile(dir_);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "read " + dir_ + ": is a directory");
  EXPECT_FALSE(folder.error().is(errorKind::NotFound));
}

// Only a regular file is read, and only up to the limit: a FIFO with no
// writer, a device or a larger file fails at once instead of waiting or
// reading without end.
TEST_F(FilesDirTest, ReadFileTakesOnlyABoundedRegularFile) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", path("zero").c_str()), 0);
  put("limit", std::string(kMaxReadBytes, 'x'));
  put("over", std::string(kMaxReadBytes + 1, 'x'));
  const struct {
    const char* Name;
    std::size_t Max;
    const char* Error;  // after "read PATH: "; nullptr when the read succeeds
  } cases[] = {
      {"fifo", kMaxReadBytes, "not a regular file"},
      {"zero", kMaxReadBytes, "not a regular file"},
      {"limit", kMaxReadBytes, nullptr},
      {"over", kMaxReadBytes, "file is larger than 8388608 bytes"},
      {"limit", 10, "file is larger than 10 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto data = readFile(path(c.Name), c.Max);
    if (!c.Error) {
      ASSERT_TRUE(data) << data.error().message();
      EXPECT_EQ(data->size(), c.Max);
      continue;
    }
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error().message(), "read " + path(c.Name) + ": " + c.Error);
    EXPECT_FALSE(data.error().is(errorKind::NotFound));
  }
}

TEST_F(FilesDirTest, MakeDirsCreatesParents) {
  const std::string deep = path("a/b/c");
  ASSERT_TRUE(makeDirs(deep, 0700));
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_EQ(modeOf(path("a")), 0700u);
  EXPECT_EQ(modeOf(deep), 0700u);
  // Existing folders, with or without a final separator, are no error.
  EXPECT_TRUE(makeDirs(deep, 0700));
  EXPECT_TRUE(makeDirs(path("a/b/"), 0700));
}

TEST_F(FilesDirTest, MakeDirsRefusesFileInTheWay) {
  put("f", "x");
  auto direct = makeDirs(path("f"), 0700);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message(), "mkdir " + path("f") + ": not a directory");

  auto below = makeDirs(path("f/tarnwick"), 0700);
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().message(), "mkdir " + path("f") + ": not a directory");
  EXPECT_EQ(contents("f"), "x");
}

// Sets the process's umask for one scope.
class scopedUmask {
 public:
  explicit scopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~scopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST_F(FilesDirTest, ReplaceFileLeavesExactlyTheNewBytes) {
  put("credentials.json", std::string(4096, 'o'));
  ASSERT_EQ(::chmod(path("credentials.json").c_str(), 0644), 0);
  {
    // A restrictive umask must not leave the owner unable to read it back.
    scopedUmask mask(0277);
    ASSERT_TRUE(replaceFile(path("credentials.json"), "{\"token\":\"new\"}"));
  }
  EXPECT_EQ(contents("credentials.json"), "{\"token\":\"new\"}");
  EXPECT_EQ(modeOf(path("credentials.json")), 0600u);
  EXPECT_EQ(names(dir_), std::vector<std::string>{"credentials.json"});
}

// A link is written through: the file it leads to gets the new bytes (and
// its temporary file sits beside it), the link stays a link, and the
// leftover sweep looks where replaceFile writes.
TEST_F(FilesDirTest, ReplaceFileWritesThroughALink) {
  ASSERT_TRUE(makeDirs(path("dotfiles"), 0700));
  put("dotfiles/cred.json", "old");
  ASSERT_EQ(::symlink("dotfiles/cred.json", path("hop").c_str()), 0);
  ASSERT_EQ(::symlink(path("hop").c_str(), path("credentials.json").c_str()), 0);
  ASSERT_TRUE(replaceFile(path("credentials.json"), "new"));
  EXPECT_EQ(contents("dotfiles/cred.json"), "new");
  EXPECT_EQ(contents("credentials.json"), "new");
  struct stat st{};
  ASSERT_EQ(::lstat(path("credentials.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(names(path("dotfiles")), std::vector<std::string>{"cred.json"});

  put("dotfiles/.cred.json.tmp-0123456789abcdef", "{\"token\":\"t\"}");
  ASSERT_TRUE(removeLeftoverTemps(path("credentials.json"), 0));
  EXPECT_EQ(names(path("dotfiles")), std::vector<std::string>{"cred.json"});

  // A dangling link gets its file; links in a loop are replaced themselves.
  ASSERT_EQ(::symlink("dotfiles/absent.json", path("dangling").c_str()), 0);
  ASSERT_TRUE(replaceFile(path("dangling"), "made"));
  EXPECT_EQ(contents("dotfiles/absent.json"), "made");
  ASSERT_EQ(::symlink("loop-b", path("loop-a").c_str()), 0);
  ASSERT_EQ(::symlink("loop-a", path("loop-b").c_str()), 0);
  ASSERT_TRUE(replaceFile(path("loop-a"), "plain"));
  EXPECT_EQ(contents("loop-a"), "plain");
}

TEST_F(FilesDirTest, ReplaceFileCreatesMissingFile) {
  ASSERT_TRUE(replaceFile(path("new.json"), ""));
  EXPECT_EQ(contents("new.json"), "");
  EXPECT_EQ(modeOf(path("new.json")), 0600u);
  EXPECT_EQ(names(dir_), std::vector<std::string>{"new.json"});
}

TEST_F(FilesDirTest, ReplaceFileFailureKeepsOldAndLeavesNoTemp) {
  // The target is a folder with something in it: the new file is written
  // in full and then cannot be renamed over it, even by root.
  ASSERT_TRUE(makeDirs(path("target"), 0700));
  put("target/inside", "keep");
  auto st = replaceFile(path("target"), "data");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("rename " + path(".target.tmp-")))
      << st.error().message();
  EXPECT_TRUE(st.error().message().ends_with(" " + path("target") + ": is a directory"))
      << st.error().message();
  EXPECT_EQ(contents("target/inside"), "keep");
  EXPECT_EQ(names(dir_), std::vector<std::string>{"target"});
}

TEST_F(FilesDirTest, ReplaceFileInUnwritableFolderKeepsOld) {
  if (::geteuid() == 0) GTEST_SKIP() << "root is not bound by folder permissions";
  put("credentials.json", "old");
  ASSERT_EQ(::chmod(dir_.c_str(), 0500), 0);
  auto st = replaceFile(path("credentials.json"), "new");
  // Writable again, so the folder can be removed.
  ::chmod(dir_.c_str(), 0700);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().ends_with(": permission denied")) << st.error().message();
  EXPECT_EQ(contents("credentials.json"), "old");
  EXPECT_EQ(names(dir_), std::vector<std::string>{"credentials.json"});
}

TEST_F(FilesDirTest, ReplaceFileUnderAFileFails) {
  put("f", "x");
  auto st = replaceFile(path("f/credentials.json"), "new");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("open " + path("f/.credentials.json.tmp-")))
      << st.error().message();
  EXPECT_TRUE(st.error().message().ends_with(": not a directory")) << st.error().message();
  EXPECT_EQ(names(dir_), std::vector<std::string>{"f"});
}

TEST_F(FilesDirTest, CreateNewWritesNewFile) {
  auto f = createNew(path("setup.ps1"), 0600);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_TRUE(f->write("line one\n"));
  ASSERT_TRUE(f->write(std::string(200000, 'z')));
  ASSERT_TRUE(f->close());
  EXPECT_TRUE(f->close());  // a second close does nothing
  EXPECT_EQ(contents("setup.ps1"), "line one\n" + std::string(200000, 'z'));
  EXPECT_EQ(modeOf(path("setup.ps1")), 0600u);
}

TEST_F(FilesDirTest, CreateNewClosesOnDestruction) {
  {
    auto f = createNew(path("a"), 0600);
    ASSERT_TRUE(f);
    newFile moved = std::move(*f);
    ASSERT_TRUE(moved.write("abc"));
    EXPECT_FALSE(f->write("x"));  // the moved-from file holds nothing
  }
  EXPECT_EQ(contents("a"), "abc");
}

TEST_F(FilesDirTest, CreateNewRefusesExistingNames) {
  put("existing", "old");
  ASSERT_EQ(::symlink(path("existing").c_str(), path("link").c_str()), 0);
  ASSERT_EQ(::symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);
  ASSERT_TRUE(makeDirs(path("folder"), 0700));

  for (const char* name : {"existing", "link", "dangling", "folder"}) {
    SCOPED_TRACE(name);
    auto f = createNew(path(name), 0600);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), "open " + path(name) + ": file exists");
  }
  EXPECT_EQ(contents("existing"), "old");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path("nowhere"))));
}

TEST_F(FilesDirTest, CreateNewMakesNoFolder) {
  auto f = createNew(path("missing/setup.conf"), 0600);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(),
            "open " + path("missing/setup.conf") + ": no such file or directory");
  EXPECT_FALSE(std::filesystem::exists(path("missing")));
}

TEST_F(FilesDirTest, RemoveFile) {
  put("credentials.json", "x");
  ASSERT_TRUE(removeFile(path("credentials.json")));
  EXPECT_EQ(names(dir_), std::vector<std::string>{});

  put("plain", "x");
  // Already gone, a missing folder, or a file where the folder should be:
  // there is nothing to remove.
  for (const char* name : {"credentials.json", "missing/credentials.json", "plain/credentials.json"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(removeFile(path(name)));
  }

  ASSERT_TRUE(makeDirs(path("folder"), 0700));
  auto st = removeFile(path("folder"));
  ASSERT_FALSE(st);
  // Linux says "is a directory", others "operation not permitted".
  EXPECT_TRUE(st.error().message().starts_with("remove " + path("folder") + ": "))
      << st.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(path("folder")));
}

#else  // _WIN32

TEST_F(FilesDirTest, ReadFileErrors) {
  auto missing = readFile(path("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("open " + path("none") + ": "))
      << missing.error().message();
  EXPECT_TRUE(missing.error().is(errorKind::NotFound));

  auto below = readFile(path("no\\such"));
  ASSERT_FALSE(below);
  EXPECT_TRUE(below.error().is(errorKind::NotFound));

  auto folder = readFile(dir_);
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().message().starts_with("open " + dir_ + ": "))
      << folder.error().message();
  EXPECT_FALSE(folder.error().is(errorKind::NotFound));
}

TEST_F(FilesDirTest, MakeDirsCreatesParents) {
  ASSERT_TRUE(makeDirs(path("a\\b/c"), 0700));
  EXPECT_TRUE(std::filesystem::is_directory(path("a\\b\\c")));
  EXPECT_TRUE(makeDirs(path("a\\b\\c"), 0700));
  EXPECT_TRUE(makeDirs(path("a\\b\\"), 0700));

  put("f", "x");
  auto blocked = makeDirs(path("f\\tarnwick"), 0700);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message().starts_with("mkdir " + path("f") + ": "))
      << blocked.error().message();
  EXPECT_EQ(contents("f"), "x");
}

TEST_F(FilesDirTest, ReplaceFileLeavesExactlyTheNewBytes) {
  put("credentials.json", std::string(4096, 'o'));
  ASSERT_TRUE(replaceFile(path("credentials.json"), "{\"token\":\"new\"}"));
  EXPECT_EQ(contents("credentials.json"), "{\"token\":\"new\"}");
  ASSERT_TRUE(replaceFile(path("new.json"), ""));
  EXPECT_EQ(contents("new.json"), "");
  EXPECT_EQ(names(), (std::vector<std::string>{"credentials.json", "new.json"}));
}

TEST_F(FilesDirTest, ReplaceFileFailureKeepsOldAndLeavesNoTemp) {
  ASSERT_TRUE(makeDirs(path("target"), 0700));
  put("target\\inside", "keep");
  auto st = replaceFile(path("target"), "data");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("rename " + path(".target.tmp-")))
      << st.error().message();
  EXPECT_EQ(contents("target\\inside"), "keep");
  EXPECT_EQ(names(), std::vector<std::string>{"target"});
}

// A reader shares deletion as well: it reads a file that another program
// has open to delete or rename it.
TEST_F(FilesDirTest, ReadFileSharesDeletion) {
  put("credentials.json", "{}");
  tw::testing::heldFile deleter(path("credentials.json"), DELETE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  ASSERT_TRUE(deleter.held());
  EXPECT_EQ(contents("credentials.json"), "{}");
}

// The pauses of a replacement's rename, recorded instead of slept.
struct pauseLog {
  std::vector<std::chrono::milliseconds> Pauses;
  std::chrono::milliseconds total() const {
    return std::accumulate(Pauses.begin(), Pauses.end(), std::chrono::milliseconds(0));
  }
};

// The system refuses to rename a new file over one that another program
// holds open (Windows: without delete sharing; Wine: at all). The rename
// is tried again after a pause, and succeeds once the holder lets go.
TEST_F(FilesDirTest, ReplacementWaitsForAHolderToLetGo) {
  const struct {
    const char* Name;
    DWORD Share;
  } holders[] = {
      {"reader sharing reading and writing", FILE_SHARE_READ | FILE_SHARE_WRITE},
      {"reader sharing reading", FILE_SHARE_READ},
      {"reader sharing nothing", 0},
  };
  for (const auto& c : holders) {
    SCOPED_TRACE(c.Name);
    ASSERT_TRUE(replaceFile(path("credentials.json"), "old"));
    tw::testing::heldFile reader(path("credentials.json"), GENERIC_READ, c.Share);
    ASSERT_TRUE(reader.held());
    auto pending = prepareReplace(path("credentials.json"), 0);
    ASSERT_TRUE(pending) << pending.error().message();
    pauseLog log;
    auto st = pending->commit("new", {kReplaceWait, [&](std::chrono::milliseconds pause) {
                                        log.Pauses.push_back(pause);
                                        reader.letGo();
                                      }});
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(log.Pauses.size(), 1u);
    EXPECT_EQ(contents("credentials.json"), "new");
    EXPECT_EQ(names(), std::vector<std::string>{"credentials.json"});
  }
}

// A holder that keeps the file to the end of the wait: the pauses add up
// to the limit (slept for real when the test passes no pause of its own),
// and the error is the one a single try gives. The old file stays and the
// new one is deleted.
TEST_F(FilesDirTest, ReplacementGivesUpOnAHolderAtTheLimit) {
  put("credentials.json", "old");
  tw::testing::heldFile reader(path("credentials.json"), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_TRUE(reader.held());
  // The reason a single try gives, after "rename TEMP PATH: ".
  std::string reason;
  {
    auto pending = prepareReplace(path("credentials.json"), 0);
    ASSERT_TRUE(pending) << pending.error().message();
    const std::string head =
        "rename " + pendingFile("credentials.json") + " " + path("credentials.json") + ": ";
    pauseLog log;
    auto st = pending->commit("new", {std::chrono::milliseconds(0),
                                      [&](std::chrono::milliseconds p) { log.Pauses.push_back(p); }});
    ASSERT_FALSE(st);
    ASSERT_TRUE(st.error().message().starts_with(head)) << st.error().message();
    reason = st.error().message().substr(head.size());
    EXPECT_FALSE(reason.empty());
    EXPECT_TRUE(log.Pauses.empty());
  }
  const struct {
    std::chrono::milliseconds Limit;
    bool Sleep;
  } waits[] = {{std::chrono::milliseconds(30), true}, {kReplaceWait, false}};
  for (const auto& w : waits) {
    SCOPED_TRACE(w.Limit.count());
    auto pending = prepareReplace(path("credentials.json"), 0);
    ASSERT_TRUE(pending) << pending.error().message();
    const std::string temp = pendingFile("credentials.json");
    pauseLog log;
    replaceWait wait{w.Limit, nullptr};
    if (!w.Sleep) wait.Pause = [&](std::chrono::milliseconds p) { log.Pauses.push_back(p); };
    auto st = pending->commit("new", wait);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "rename " + temp + " " + path("credentials.json") + ": " + reason);
    if (!w.Sleep) {
      EXPECT_EQ(log.total(), w.Limit);
    }
    EXPECT_EQ(contents("credentials.json"), "old");
    EXPECT_EQ(names(), std::vector<std::string>{"credentials.json"});
  }
}

// What waiting cannot clear fails at once: a folder where the file should
// go. (Windows refuses a read-only file as well, and is not kept waiting
// for it either; Wine replaces one.)
TEST_F(FilesDirTest, ReplacementDoesNotWaitForAFolder) {
  ASSERT_TRUE(makeDirs(path("folder"), 0700));
  auto pending = prepareReplace(path("folder"), 0);
  ASSERT_TRUE(pending) << pending.error().message();
  const std::string temp = pendingFile("folder");
  pauseLog log;
  auto st = pending->commit("new", {kReplaceWait, [&](std::chrono::milliseconds p) {
                                      log.Pauses.push_back(p);
                                    }});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("rename " + temp + " " +
                                               path("folder") + ": "))
      << st.error().message();
  EXPECT_TRUE(log.Pauses.empty());
  EXPECT_EQ(names(), std::vector<std::string>{"folder"});
}

// CREATE_NEW: nothing that exists is opened, truncated or replaced.
TEST_F(FilesDirTest, CreateNewRefusesExistingNames) {
  put("existing", "old");
  put("readonly", "old");
  makeReadOnly("readonly");
  ASSERT_TRUE(makeDirs(path("folder"), 0700));
  for (const char* name : {"existing", "readonly", "folder"}) {
    SCOPED_TRACE(name);
    auto f = createNew(path(name), 0600);
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().message().starts_with("open " + path(name) + ": "))
        << f.error().message();
  }
  EXPECT_EQ(contents("existing"), "old");
  EXPECT_EQ(contents("readonly"), "old");
}

TEST_F(FilesDirTest, CreateNewWritesAWritableFileAndMakesNoFolder) {
  auto f = createNew(path("setup.ps1"), 0600);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_TRUE(f->write("line one\n"));
  ASSERT_TRUE(f->close());
  EXPECT_EQ(contents("setup.ps1"), "line one\n");
  EXPECT_EQ(GetFileAttributesA(path("setup.ps1").c_str()) & FILE_ATTRIBUTE_READONLY, 0u);

  auto missing = createNew(path("missing\\setup.conf"), 0600);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(errorKind::NotFound));
  EXPECT_FALSE(std::filesystem::exists(path("missing")));
}

TEST_F(FilesDirTest, RemoveFile) {
  put("credentials.json", "x");
  makeReadOnly("credentials.json");
  ASSERT_TRUE(removeFile(path("credentials.json")));
  EXPECT_EQ(names(), std::vector<std::string>{});

  put("plain", "x");
  for (const char* name : {"credentials.json", "missing\\credentials.json"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(removeFile(path(name)));
  }

  ASSERT_TRUE(makeDirs(path("folder"), 0700));
  auto st = removeFile(path("folder"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("remove " + path("folder") + ": "))
      << st.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(path("folder")));
}

#endif  // _WIN32

// A lock excludes every other holder, a second open in the same process
// included, until it is released; its file stays behind, empty.
TEST_F(FilesDirTest, LockFileExcludesOtherHolders) {
  const std::string lockPath = path("credentials.json.lock");
  std::optional<fileLock> held;
  {
    auto first = lockFile(lockPath, std::chrono::milliseconds(0));
    ASSERT_TRUE(first) << first.error().message();
    held = std::move(*first);
  }
  for (const auto wait : {std::chrono::milliseconds(0), std::chrono::milliseconds(2)}) {
    auto second = lockFile(lockPath, wait);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(),
              "lock " + lockPath + ": timed out after " + (wait.count() ? "2ms" : "0s"));
  }
  // Moving hands the lock on; only the end of its last owner releases it.
  fileLock moved = std::move(*held);
  held.reset();
  EXPECT_FALSE(lockFile(lockPath, std::chrono::milliseconds(0)));
  moved = fileLock();
  auto again = lockFile(lockPath, std::chrono::milliseconds(0));
  EXPECT_TRUE(again) << again.error().message();

  EXPECT_EQ(contents("credentials.json.lock"), "");
  expectOwnerOnly(lockPath);
}

TEST_F(FilesDirTest, LockFileInAMissingFolder) {
  auto lock = lockFile(path("missing/credentials.json.lock"), std::chrono::milliseconds(0));
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().is(errorKind::NotFound)) << lock.error().message();
  EXPECT_TRUE(names().empty());
}

// A prepared replacement takes its room before the data is known and ends
// with exactly the data; dropped, it leaves nothing.
TEST_F(FilesDirTest, PreparedReplacement) {
  put("credentials.json", "old");
  {
    auto pending = prepareReplace(path("credentials.json"), 4096);
    ASSERT_TRUE(pending) << pending.error().message();
    EXPECT_EQ(std::filesystem::file_size(pendingFile("credentials.json")), 4096u);
    EXPECT_EQ(contents("credentials.json"), "old");
  }
  EXPECT_EQ(names(), std::vector<std::string>{"credentials.json"});

  for (const std::size_t size : {std::size_t{3}, std::size_t{5000}}) {
    SCOPED_TRACE(size);
    auto pending = prepareReplace(path("credentials.json"), 4096);
    ASSERT_TRUE(pending) << pending.error().message();
    const std::string data(size, 'n');
    ASSERT_TRUE(pending->commit(data));
    EXPECT_EQ(contents("credentials.json"), data);
    EXPECT_EQ(names(), std::vector<std::string>{"credentials.json"});
    EXPECT_FALSE(pending->commit("again"));
  }
}

#ifndef _WIN32
// A disk too full for the reservation fails the preparation, before the
// caller has anything to lose, and leaves no temporary file.
TEST_F(FilesDirTest, PreparedReplacementOnAFullDisk) {
  put("credentials.json", "old");
  result<pendingReplace> pending;
  {
    tw::testing::fileSizeLimit limit(1024);
    ASSERT_TRUE(limit.ok());
    pending = prepareReplace(path("credentials.json"), 4096);
  }
  ASSERT_FALSE(pending);
  EXPECT_TRUE(pending.error().message().starts_with("write " + path(".credentials.json.tmp-")))
      << pending.error().message();
  EXPECT_EQ(contents("credentials.json"), "old");
  EXPECT_EQ(names(), std::vector<std::string>{"credentials.json"});
}
#endif

// Temporary files of a killed save hold whatever was being saved. Only the
// names replaceFile gives, for this file, are touched; a young one may be
// another process's save under way and is kept unless asked otherwise.
TEST(FilesTest, RemoveLeftoverTemps) {
  tw::testing::tempDir dir;
  const std::string target = join(dir.path(), "credentials.json");
  const auto backdate = [&](const std::string& name) {
    std::filesystem::last_write_time(join(dir.path(), name),
                                     std::filesystem::file_time_type::clock::now() -
                                         std::chrono::minutes(5));
  };
  const std::string stale = ".credentials.json.tmp-0123456789abcdef";
  const std::string young = ".credentials.json.tmp-fedcba9876543210";
  const std::vector<std::string> others = {
      "credentials.json", ".credentials.json.tmp-0123", ".credentials.json.tmp-0123456789ABCDEF",
      ".other.json.tmp-0123456789abcdef", "credentials.json.tmp-0123456789abcdef"};
  for (const auto& name : others) tw::testing::writeFile(join(dir.path(), name), "keep");
  tw::testing::writeFile(join(dir.path(), stale), "{\"token\":\"t\"}");
  tw::testing::writeFile(join(dir.path(), young), "{\"token\":\"t\"}");
  for (const auto& name : others) backdate(name);
  backdate(stale);
  // The file system's clock can be a second ahead of time(); a stamp in the
  // future still counts as a leftover when any age will do.
  std::filesystem::last_write_time(
      join(dir.path(), young),
      std::filesystem::file_time_type::clock::now() + std::chrono::seconds(2));

  const auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  auto want = others;
  want.push_back(young);
  std::sort(want.begin(), want.end());

  ASSERT_TRUE(removeLeftoverTemps(target, 60));
  EXPECT_EQ(names(), want);

  ASSERT_TRUE(removeLeftoverTemps(target, 0));
  std::erase(want, young);
  EXPECT_EQ(names(), want);

  // A missing folder has nothing left over.
  EXPECT_TRUE(removeLeftoverTemps(join(dir.path(), "missing/credentials.json"), 0));
}

}  // namespace
}  // namespace tw::files
