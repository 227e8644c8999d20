/*
 * Tests the credentials store from its JSON text up to the file on disk. Table tests cover
 * encoding, lenient decoding with its exact error messages, and the path derived from the
 * environment. The file tests then run save, lockRecord and readCredentials in a temporary
 * configuration folder. They check what a failed, abandoned or blocked save leaves behind, mostly
 * by comparing the file's contents and the folder's listing with those expected. Several of them
 * need POSIX features and are left out on Windows.
 */
#include "account/credentials.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "os/files.h"
#include "support/cli.h"
#include "support/file_size_limit.h"
#include "support/fakes.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace tw::account {
namespace {

using testing::tempDir;

// The two ends of the expiry's range, which must pass through encoding and decoding exactly. A
// detour through double would lose kMax, as a double cannot hold it.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// credentials has no operator==, so the fields are compared one by one. A member added to the
// struct must be added here too, or the round-trip tests would not notice its loss.
bool sameRecord(const credentials& a, const credentials& b) {
  return a.Base == b.Base && a.ClientID == b.ClientID && a.Token == b.Token &&
         a.Refresh == b.Refresh && a.Expires == b.Expires;
}

struct encodeCase {
  const char* Name;
  credentials Record;
  std::string Want;
};

// Checks the exact bytes written, including member order and the absence of white space, then
// decodes them to show that nothing was lost.
TEST(CredentialsTest, Encode) {
  const encodeCase cases[] = {
      {"all empty", {},
       R"({"base":"","client_id":"","token":"","refresh_token":"","expires_at":0})"},
      {"plain",
       {"https://api.example", "cid", "tok", "ref", 1700000000},
       R"({"base":"https://api.example","client_id":"cid","token":"tok","refresh_token":"ref","expires_at":1700000000})"},
      {"html characters escaped",
       {"<a>&b", "", "", "", -5},
       R"({"base":"\u003ca\u003e\u0026b","client_id":"","token":"","refresh_token":"","expires_at":-5})"},
      {"json escapes and separators",
       {"q\"b\\n\n\x01", "\xE2\x80\xA8\xE2\x80\xA9", "\xC3\xA9", "", kMin},
       R"({"base":"q\"b\\n\n\u0001","client_id":"\u2028\u2029","token":"é","refresh_token":"","expires_at":-9223372036854775808})"},
      {"largest expiry", {"", "", "", "", kMax},
       R"({"base":"","client_id":"","token":"","refresh_token":"","expires_at":9223372036854775807})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string text = encodeCredentials(c.Record);
    EXPECT_EQ(text, c.Want);
    auto back = decodeCredentials(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(sameRecord(*back, c.Record));
  }
}

// One text and what it decodes to. Want is compared only when Error is null; the failing rows
// leave it empty.
struct decodeCase {
  const char* Name;
  std::string Text;
  credentials Want;
  const char* Error;  // nullptr when the text decodes
};

// Covers what the decoder tolerates (member order, letter case, repeats, nulls, unknown members)
// and the exact message for each thing it refuses.
TEST(CredentialsTest, Decode) {
  const decodeCase cases[] = {
      {"empty object", "{}", {}, nullptr},
      {"null", " null\n", {}, nullptr},
      {"null members",
       R"({"base":null,"client_id":null,"token":null,"refresh_token":null,"expires_at":null})",
       {}, nullptr},
      {"other order and extra member",
       R"({"expires_at":7,"extra":[1,{}],"token":"t","base":"b","refresh_token":"r","client_id":"c"})",
       {"b", "c", "t", "r", 7}, nullptr},
      {"names in any case", R"({"TOKEN":"t","Base":"b","Expires_At":-3,"CLIENT_id":"c"})",
       {"b", "c", "t", "", -3}, nullptr},
      {"repeated member takes the last", R"({"token":"a","token":"b"})", {"", "", "b", "", 0},
       nullptr},
      {"last spelling wins", R"({"token":"a","TOKEN":"b"})", {"", "", "b", "", 0}, nullptr},
      {"last spelling wins, other way", R"({"TOKEN":"a","token":"b"})", {"", "", "b", "", 0},
       nullptr},
      {"null after a value clears it", R"({"token":"a","Token":null})", {}, nullptr},
      {"smallest expiry", R"({"expires_at":-9223372036854775808})", {"", "", "", "", kMin},
       nullptr},
      {"largest expiry", R"({"expires_at":9223372036854775807})", {"", "", "", "", kMax},
       nullptr},
      {"escaped text", R"({"base":"\u003c\u00e9\ud83d\ude00"})", {"<\xC3\xA9\xF0\x9F\x98\x80", "", "", "", 0},
       nullptr},

      {"quoted expiry", R"({"expires_at":"5"})", {},
       "json: cannot unmarshal string into credentials field expires_at of type int64"},
      {"fraction", R"({"expires_at":1.5})", {},
       "json: cannot unmarshal number 1.5 into credentials field expires_at of type int64"},
      {"whole fraction", R"({"expires_at":1.0})", {},
       "json: cannot unmarshal number 1 into credentials field expires_at of type int64"},
      {"exponent", R"({"expires_at":1e3})", {},
       "json: cannot unmarshal number 1000 into credentials field expires_at of type int64"},
      {"beyond int64", R"({"expires_at":9223372036854775808})", {},
       "json: cannot unmarshal number 9223372036854776000 into credentials field expires_at "
       "of type int64"},
      {"bool expiry", R"({"Expires_at":true})", {},
       "json: cannot unmarshal bool into credentials field expires_at of type int64"},
      {"number token", R"({"token":5})", {},
       "json: cannot unmarshal number into credentials field token of type string"},
      {"object base", R"({"BASE":{}})", {},
       "json: cannot unmarshal object into credentials field base of type string"},
      {"array client id", R"({"client_id":[]})", {},
       "json: cannot unmarshal array into credentials field client_id of type string"},
      {"bool refresh", R"({"refresh_token":false})", {},
       "json: cannot unmarshal bool into credentials field refresh_token of type string"},
      {"array", "[]", {}, "json: cannot unmarshal array into credentials"},
      {"string", R"("x")", {}, "json: cannot unmarshal string into credentials"},
      {"number", "5", {}, "json: cannot unmarshal number into credentials"},
      {"empty file", "", {}, "unexpected end of JSON input"},
      {"white space only", " \n", {}, "unexpected end of JSON input"},
      {"byte-order mark", "\xEF\xBB\xBF{}", {},
       "invalid character '\xC3\xAF' looking for beginning of value"},
      {"text after the object", "{} x", {}, "invalid character 'x' after top-level value"},
      {"second object", "{}{}", {}, "invalid character '{' after top-level value"},
      {"cut off", R"({"token":"a)", {}, "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = decodeCredentials(c.Text);
    if (c.Error) {
      // Stops the test on an unexpected success, since error() may only be asked of a failed
      // result.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.Error);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      // The failure text shows the other four fields but not Token, so if all of those look right,
      // the token is what differs.
      EXPECT_TRUE(sameRecord(*got, c.Want))
          << got->Base << "|" << got->ClientID << "|" << got->Refresh << "|" << got->Expires;
    }
  }
}

// One set of environment variables and the path expected from it. std::less<> allows a lookup by
// string_view without building a std::string first.
struct pathCase {
  const char* Name;
  std::map<std::string, std::string, std::less<>> Vars;
  const char* Want;  // nullptr when the folder cannot be determined
};

// Where the record lives on this system.
const pathCase kPathCases[] = {
#ifdef _WIN32
    {"appdata", {{"AppData", "C:\\Users\\u\\AppData\\Roaming"}},
     "C:\\Users\\u\\AppData\\Roaming\\tarnwick\\credentials.json"},
    {"appdata normalised", {{"AppData", "C:/Users/u//AppData/./x/../Roaming/"}},
     "C:\\Users\\u\\AppData\\Roaming\\tarnwick\\credentials.json"},
    {"appdata empty", {{"AppData", ""}}, nullptr},
    {"appdata unset", {}, nullptr},
#else
    {"xdg", {{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/home/u"}},
     "/cfg/tarnwick/credentials.json"},
    {"xdg normalised", {{"XDG_CONFIG_HOME", "//cfg/./a/..//b/"}},
     "/cfg/b/tarnwick/credentials.json"},
    {"home", {{"HOME", "/home/u"}}, "/home/u/.config/tarnwick/credentials.json"},
    {"nothing", {}, nullptr},
#endif
};

// Each row sees only the variables it lists, so the settings of the machine running the test have
// no influence.
TEST(CredentialsTest, ConfigPath) {
  for (const auto& c : kPathCases) {
    SCOPED_TRACE(c.Name);
    const testing::mapEnvironment env(c.Vars);
    auto path = configPath(env);
    if (c.Want) {
      ASSERT_TRUE(path) << path.error().message();
      EXPECT_EQ(*path, c.Want);
      // Rows with a path end here; the checks below are for rows where no folder can be
      // determined.
      continue;
    }
    // The folder's error comes back unchanged from all three operations.
    auto dir = files::userConfigDir(env);
    // The expected message is taken from userConfigDir itself, so the test holds whatever its
    // wording on each system.
    ASSERT_FALSE(dir);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().message(), dir.error().message());
    // Uses the default wait of 70 seconds, but returns at once: the path is worked out before the
    // lock is tried.
    auto saved = save(env, {"b", "c", "t", "r", 1});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), dir.error().message());
    auto read = readCredentials(env);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), dir.error().message());
  }
}

#ifdef _WIN32
// Makes dir the per-user configuration folder of env.
void useConfigFolder(testing::mapEnvironment& env, const std::string& dir) { env.set("AppData", dir); }

// Windows has no permission bits to check.
void expectMode(const std::string&, unsigned) {}
#else
// XDG_CONFIG_HOME decides when both are set, as the "xdg" row above shows. HOME points into the
// same folder, so neither variable leads outside it.
void useConfigFolder(testing::mapEnvironment& env, const std::string& dir) {
  env.set("XDG_CONFIG_HOME", dir);
  env.set("HOME", dir);
}

// Expects path's permission bits to be mode.
void expectMode(const std::string& path, unsigned mode) {
  struct stat st{};
  // A failed assertion leaves only this helper; the calling test carries on.
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
  // st_mode also holds the file type, which the mask removes: a folder with mode 040700 compares
  // as 0700.
  EXPECT_EQ(st.st_mode & 0777, mode) << path;
}
#endif

// A per-user configuration folder inside a fresh temporary folder.
class CredentialsFileTest : public ::testing::Test {
 protected:
  // Runs after tmp_ and env_ are constructed, although both are declared further down: members are
  // initialised before the constructor's body.
  CredentialsFileTest() { useConfigFolder(env_, tmp_.path()); }

  // Only names the folder. The fixture does not create it, so a test that places files there
  // before the first save must make it first.
  std::string dir() const { return files::join(tmp_.path(), "tarnwick"); }
  std::string file() const { return files::join(dir(), "credentials.json"); }
  std::string contents() const {
    // A failed read is recorded and gives whatever was read, as a function returning a value
    // cannot use ASSERT_TRUE.
    std::string data;
    EXPECT_TRUE(testing::readFile(file(), data));
    return data;
  }
  // The names in the record's folder. directory_iterator gives no fixed order, so they are sorted
  // to allow comparison with a literal list. It throws when the folder does not exist.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir()))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  tempDir tmp_;
  testing::mapEnvironment env_;
};

// Starts without the "tarnwick" folder, as on a first sign-in.
TEST_F(CredentialsFileTest, SaveCreatesFolderAndFile) {
  const credentials record{"https://api.example", "cid", "tok", "ref", 1700000000};
  ASSERT_TRUE(save(env_, record));
  EXPECT_EQ(contents(), encodeCredentials(record));
  // The full listing shows two things at once: the lock file stays after the save, and no
  // temporary file does.
  EXPECT_EQ(entries(), (std::vector<std::string>{"credentials.json", "credentials.json.lock"}));
  // The folder is open to its owner alone and the file readable and writable by its owner alone,
  // since it holds tokens.
  expectMode(dir(), 0700u);
  expectMode(file(), 0600u);
  auto back = readCredentials(env_);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(sameRecord(*back, record));
}

// The old file is 4096 bytes and the new record far shorter. Had the text been written over the
// old one in place, a tail of x characters would remain and the comparison would fail.
TEST_F(CredentialsFileTest, SaveOverLongerFileLeavesNoTrace) {
  std::filesystem::create_directories(dir());
  testing::writeFile(file(), std::string(4096, 'x'));
  const credentials record{"b", "c", "t", "r", 2};
  ASSERT_TRUE(save(env_, record));
  EXPECT_EQ(contents(), encodeCredentials(record));
}

TEST_F(CredentialsFileTest, FileWhereTheFolderBelongs) {
  // A regular file takes the folder's name, so the folder cannot be made. The save must fail with
  // a message that contains this path, and must leave the file as it is.
  testing::writeFile(dir(), "not a folder");
  auto saved = save(env_, {"b", "c", "t", "r", 2});
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().message().find(dir()), std::string::npos) << saved.error().message();
  std::string data;
  ASSERT_TRUE(testing::readFile(dir(), data));
  EXPECT_EQ(data, "not a folder");
}

#ifndef _WIN32
using testing::fileSizeLimit;

// The file size limit stands in for a full disk. As the new text goes to a temporary file first, a
// write that fails cannot damage the record already there.
TEST_F(CredentialsFileTest, FailedSaveKeepsTheOldRecord) {
  const credentials old{"b", "c", "t", "r", 1};
  ASSERT_TRUE(save(env_, old));
  const std::string before = contents();

  // Declared outside the block, so that the limit is lifted before the result is checked and the
  // files are read again.
  status saved;
  {
    // 16 bytes is less than even an empty record needs, so the write is bound to fail.
    fileSizeLimit limit(16);
    ASSERT_TRUE(limit.ok());
    saved = save(env_, {"https://a.much.longer.origin.example", "c2", "t2", "r2", 2});
  }
  ASSERT_FALSE(saved);
  EXPECT_EQ(contents(), before);
  // The temporary file of the failed save must be gone as well.
  EXPECT_EQ(entries(), (std::vector<std::string>{"credentials.json", "credentials.json.lock"}));
  auto back = readCredentials(env_);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(sameRecord(*back, old));
}
#endif

// A save killed before its rename leaves a temporary file holding tokens;
// the next save deletes it at once, however young: with the lock held no
// other save can be under way.
TEST_F(CredentialsFileTest, SaveRemovesAKilledSavesLeftover) {
  // No save has run yet, so the test makes the folder itself.
  std::filesystem::create_directories(dir());
  // The name must begin with ".credentials.json.tmp-", as the store's own temporary files do, or
  // the save would not treat it as a leftover.
  const std::string leftover = files::join(dir(), ".credentials.json.tmp-00112233445566ff");
  testing::writeFile(leftover, encodeCredentials({"b", "c", "old-token", "old-refresh", 1}));
  ASSERT_TRUE(save(env_, {"b", "c", "t", "r", 2}));
  EXPECT_EQ(entries(), (std::vector<std::string>{"credentials.json", "credentials.json.lock"}));
}

// The record's lock keeps every other change out until it is released;
// its file is empty, owner-only, and stays.
TEST_F(CredentialsFileTest, LockExcludesOtherSaves) {
  const credentials old{"b", "c", "t", "r", 1};
  ASSERT_TRUE(save(env_, old));
  const std::string before = contents();
  const std::string lockPath = files::join(dir(), "credentials.json.lock");
  {
    // Fail is enough here, because the save above has already made the folder.
    auto held = lockRecord(env_, std::chrono::milliseconds(0), folderMissing::Fail);
    ASSERT_TRUE(held) << held.error().message();
    // The second attempt comes from the same process, so the lock must also exclude two holders
    // within one process. With a wait of zero it fails instead of waiting for held, which this
    // very thread keeps and could not release meanwhile.
    auto other = lockRecord(env_, std::chrono::milliseconds(0), folderMissing::Make);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(), "lock " + lockPath + ": timed out after 0s");
    auto saved = save(env_, {"b", "c", "t2", "r2", 2}, std::chrono::milliseconds(0));
    ASSERT_FALSE(saved);
    // save hands the lock's error on unchanged, so both messages are the same.
    EXPECT_EQ(saved.error().message(), other.error().message());
    EXPECT_EQ(contents(), before);
  }
  // held was released at the end of the block, so the same save now succeeds without any waiting.
  ASSERT_TRUE(save(env_, {"b", "c", "t2", "r2", 2}, std::chrono::milliseconds(0)));
  std::string lockText;
  ASSERT_TRUE(testing::readFile(lockPath, lockText));
  // The lock file only serves to be locked; nothing of the record may end up in it.
  EXPECT_EQ(lockText, "");
  expectMode(lockPath, 0600u);
}

// Where no folder means no record, the lock does not make one.
TEST_F(CredentialsFileTest, LockWithoutAFolder) {
  auto held = lockRecord(env_, std::chrono::milliseconds(0), folderMissing::Fail);
  ASSERT_FALSE(held);
  // Callers can tell "no record yet" from a real failure by this kind of error.
  EXPECT_TRUE(held.error().is(errorKind::NotFound)) << held.error().message();
  EXPECT_FALSE(std::filesystem::exists(dir()));
}

// A prepared save that is never made leaves no temporary file, and the
// record as it was.
TEST_F(CredentialsFileTest, UnusedPreparedSave) {
  const credentials old{"b", "c", "t", "r", 1};
  ASSERT_TRUE(save(env_, old));
  {
    auto held = lockRecord(env_, std::chrono::milliseconds(0), folderMissing::Fail);
    ASSERT_TRUE(held) << held.error().message();
    // Creates the temporary file with room for 4096 bytes, while the record itself stays
    // untouched.
    ASSERT_TRUE(held->prepareSave(4096));
    // The record, the lock file and the prepared temporary file.
    EXPECT_EQ(entries().size(), 3u);
  }
  // At the end of the block held is destroyed together with its pending save, which removes the
  // temporary file.
  EXPECT_EQ(entries(), (std::vector<std::string>{"credentials.json", "credentials.json.lock"}));
  EXPECT_EQ(contents(), encodeCredentials(old));
}

#ifndef _WIN32
// A disk too full for a record of the present size fails the preparation,
// which comes before the refresh token is spent.
TEST_F(CredentialsFileTest, PreparedSaveOnAFullDisk) {
  // The token of 2000 characters makes the encoded record larger than the limit of 1024 bytes set
  // below.
  const credentials old{"b", "c", std::string(2000, 't'), "r", 1};
  ASSERT_TRUE(save(env_, old));
  auto held = lockRecord(env_, std::chrono::milliseconds(0), folderMissing::Fail);
  ASSERT_TRUE(held) << held.error().message();
  status ready;
  {
    fileSizeLimit limit(1024);
    ASSERT_TRUE(limit.ok());
    // Reserves as much as the present record takes, on the expectation that the next one will be
    // of similar size. The reservation itself must hit the limit, before any new content is known.
    ready = held->prepareSave(encodeCredentials(old).size());
  }
  ASSERT_FALSE(ready);
  // The comparison stops at "tmp-", which leaves the rest of the file's name and the system's
  // reason open.
  EXPECT_TRUE(ready.error().message().starts_with("write " + files::join(dir(), ".credentials.json.tmp-")))
      << ready.error().message();
  EXPECT_EQ(entries(), (std::vector<std::string>{"credentials.json", "credentials.json.lock"}));
  EXPECT_EQ(contents(), encodeCredentials(old));
}
#endif

#ifndef _WIN32
// Something other than a small regular file at the path is an unreadable
// record, reported at once: nothing waits for a FIFO's writer or reads a
// device without end.
TEST_F(CredentialsFileTest, OnlyASmallRegularFileIsRead) {
  std::filesystem::create_directories(dir());
  // Each entry puts one unsuitable thing at the record's path: a FIFO, a link to an endless
  // device, a folder and a file that is too large. An assertion that fails inside one of them
  // leaves only that lambda.
  const std::function<void()> makers[] = {
      [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); },
      [&] { std::filesystem::create_symlink("/dev/zero", file()); },
      [&] { std::filesystem::create_directory(file()); },
      [&] {
        // The member name and punctuation add 12 bytes to the token, so the file is 12 bytes over
        // the limit. Its JSON is well formed, so size is the only reason to refuse it.
        testing::writeFile(file(), "{\"token\":\"" + std::string(kMaxRecordBytes, 't') + "\"}");
      },
  };
  for (const auto& make : makers) {
    // Clears what the previous round made. For the link this removes the link itself, not the
    // device it points to.
    std::filesystem::remove_all(file());
    make();
    // symlink_status does not follow the link, so the number in the trace tells the link apart
    // from the other kinds.
    SCOPED_TRACE(static_cast<int>(std::filesystem::symlink_status(file()).type()));
    auto read = readCredentials(env_);
    ASSERT_FALSE(read);
    // The prefix shows that reading failed, not decoding, whose errors carry no path.
    EXPECT_TRUE(read.error().message().starts_with("read " + file() + ": "))
        << read.error().message();
  }
}
#endif

// The largest record that replies within their 1 MiB cap can make reads
// back: a client identifier filling a registration reply and two tokens
// filling a token reply, all of characters written as six bytes each.
TEST_F(CredentialsFileTest, LargestRecordReadsBack) {
  // 1 MiB, or 1048576 bytes. The 16 and 32 bytes taken off below leave room for the JSON around
  // the values in each reply.
  const std::size_t reply = std::size_t{1} << 20;
  const credentials record{"https://x", std::string(reply - 16, '<'),
                           std::string(reply / 2 - 32, '&'), std::string(reply / 2 - 32, '>'), 7};
  ASSERT_TRUE(save(env_, record));
  // The three long values hold 1048560 + 2 * 524256 = 2097072 characters. At six bytes each that
  // is 12582432 bytes, above the 12581888 demanded here and well below the limit of 20971520.
  EXPECT_GT(std::filesystem::file_size(file()), 12 * reply - 1024);
  auto read = readCredentials(env_);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_TRUE(sameRecord(*read, record));
}

// A record that would not read back is not written: the save fails and
// the old record stays.
TEST_F(CredentialsFileTest, OversizedRecordIsNotSaved) {
  const credentials old{"b", "c", "t", "r", 1};
  ASSERT_TRUE(save(env_, old));
  // 20971520 / 6 is 3495253 rounded down. One more character, at six bytes each, makes 20971524
  // bytes, so the token alone is already 4 bytes over the limit.
  const credentials huge{"b", "c", std::string(kMaxRecordBytes / 6 + 1, '<'), "r", 2};
  // The message must give the encoded size, not the length of the fields, so the test computes it
  // the same way.
  const std::size_t size = encodeCredentials(huge).size();
  auto saved = save(env_, huge);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "save " + file() + ": record of " + std::to_string(size) +
                                         " bytes is over the limit of 20971520");
  EXPECT_EQ(contents(), encodeCredentials(old));
  // The size is checked before a temporary file is prepared, so the listing shows none.
  EXPECT_EQ(entries(), (std::vector<std::string>{"credentials.json", "credentials.json.lock"}));
}

TEST_F(CredentialsFileTest, ReadErrorsPassThrough) {
  // A missing file: the file system's error, unchanged.
  auto missing = readCredentials(env_);
  ASSERT_FALSE(missing);
  // Reads the same path directly, to get the message that readCredentials should pass on.
  auto direct = files::readFile(file());
  ASSERT_FALSE(direct);
  EXPECT_EQ(missing.error().message(), direct.error().message());
  EXPECT_TRUE(missing.error().is(errorKind::NotFound));

  // A file that does not decode: the reader's error, unchanged.
  std::filesystem::create_directories(dir());
  // The text breaks off where the member's value should begin. The file is read without trouble,
  // so the error comes from the decoder and names no path.
  testing::writeFile(file(), "{\"token\":");
  auto broken = readCredentials(env_);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "unexpected end of JSON input");
}

}  // namespace
}  // namespace tw::account
