// What a Windows user meets and a Linux user does not: the configuration
// folder from %AppData%, words that arrive as UTF-16 and leave as UTF-8,
// the read-only mark on a credentials file, exclusive creation of setup
// files, and the browser opened through rundll32. Each test gives the
// program its own AppData folder (or none), never the user's.
#ifdef _WIN32

#include <gtest/gtest.h>
#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "account/credentials.h"
#include "json/json.h"
#include "os/files.h"
#include "support/cli.h"
#include "support/mcp_server.h"
#include "support/oauth_server.h"

namespace tw::testing {
namespace {

const std::string kNoAppData = "%AppData% is not defined\n";
const std::string kNoToken = "run tarnwick login or set TARNWICK_TOKEN\n";
const std::string kPrompt =
    "Open this URL to sign in or create your account, then approve the CLI:\n";

DWORD attributes(const std::string& path) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, w.data(), n);
  return GetFileAttributesW(w.c_str());
}

bool exists(const std::string& path) { return attributes(path) != INVALID_FILE_ATTRIBUTES; }

void makeReadOnly(const std::string& path) {
  ASSERT_TRUE(SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY)) << path;
}

void makeFolder(const std::string& path) {
  ASSERT_TRUE(CreateDirectoryA(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS)
      << path;
}

// Stores a record for base in dir\tarnwick\credentials.json; returns its path.
std::string storeRecord(const TempDir& dir, const std::string& base) {
  makeFolder(dir / "tarnwick");
  const std::string file = dir / "tarnwick\\credentials.json";
  writeFile(file, account::encodeCredentials({base, "client-1", "stored-access", "stored-refresh",
                                              4'000'000'000}));
  return file;
}

// The configuration folder is %AppData% and nothing else: the child gets
// no AppData from this process, so without one from the test there is none.
TEST(CliWindows, AppDataNotDefined) {
  OAuthServer service;
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::map<std::string, std::string> env;
    std::string err;
  };
  const Case cases[] = {
      {"logout, unset", {"logout"}, {{"TARNWICK_URL", service.origin()}}, kNoAppData},
      {"logout, empty", {"logout"}, {{"TARNWICK_URL", service.origin()}, {"AppData", ""}}, kNoAppData},
      // Other systems' variables do not stand in for it.
      {"logout, only HOME and XDG_CONFIG_HOME",
       {"logout"},
       {{"TARNWICK_URL", service.origin()}, {"HOME", "C:\\x"}, {"XDG_CONFIG_HOME", "C:\\x"}},
       kNoAppData},
      // A tool command reads no record and asks for a sign-in instead.
      {"tool command, unset", {"tools"}, {{"TARNWICK_URL", service.origin()}}, kNoToken},
      {"tool command, empty", {"tools"}, {{"TARNWICK_URL", service.origin()}, {"APPDATA", ""}}, kNoToken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runCli(c.words, {c.env, ""});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(service.requests().empty());
}

// The name of the variable is not case-sensitive on Windows.
TEST(CliWindows, AppDataInAnyCase) {
  OAuthServer service;
  for (const char* name : {"AppData", "APPDATA", "appdata"}) {
    SCOPED_TRACE(name);
    TempDir config;
    const std::string file = storeRecord(config, service.origin());
    auto r = runCli({"logout"}, {{{"TARNWICK_URL", service.origin()}, {name, config.path()}}, ""});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(exists(file));
  }
  EXPECT_EQ(service.requests("/oauth/revoke").size(), 3u);
}

// Words travel as UTF-16 on the command line and reach the service as
// UTF-8, each exactly one word whatever quoting it needed; standard output
// carries UTF-8 with bare line feeds.
TEST(CliWindows, WordsReachTheServiceIntact) {
  McpServer server;
  TempDir config;
  struct Case {
    std::vector<std::string> words;
    std::string tool;
    std::string arguments;  // compact, keys sorted
  };
  const Case cases[] = {
      {{"profile", "create", "Caf\u00e9", "\u00dcn\u00efc\u00f8d\u00e9", "\u65e5\u672c",
        "\U0001F600"},
       "create_profile",
       "{\"name\":\"Caf\u00e9 \u00dcn\u00efc\u00f8d\u00e9 \u65e5\u672c \U0001F600\"}"},
      {{"profile", "create", "Kids room\twith tab"}, "create_profile",
       R"({"name":"Kids room\twith tab"})"},
      {{"allow", "b\u00fccher.example"}, "add_rule",
       "{\"domain\":\"b\u00fccher.example\",\"kind\":\"allow\"}"},
      // Quotation marks and backslashes, trailing ones and ones before a
      // quotation mark included, as the C runtime's splitting treats them.
      {{"call", "t", R"({"a":"say \"hi\"","b":"C:\\dir\\","c":"\\\\srv\\share"})"}, "t",
       R"({"a":"say \"hi\"","b":"C:\\dir\\","c":"\\\\srv\\share"})"},
      {{"call", "t", R"({ "x" : [ 1 , "" ] })"}, "t", R"({"x":[1,""]})"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& w : c.words) line += "[" + w + "]";
    SCOPED_TRACE(line);
    auto r = runCli(c.words, {{{"TARNWICK_URL", server.origin()},
                               {"TARNWICK_TOKEN", "some-key"},
                               {"AppData", config.path()}},
                              ""});
    json::Value echo = json::Value::object();
    echo["arguments"] = *json::parse(c.arguments);
    echo["name"] = c.tool;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, json::indented(echo) + "\n");
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
    const auto call = server.last("tools/call");
    ASSERT_TRUE(call);
    EXPECT_EQ(json::compact(call->params()["arguments"]), c.arguments);
  }
}

// Sign-out clears the read-only mark a user or a tool may have set, and
// removes the file.
TEST(CliWindows, LogoutRemovesReadOnlyCredentials) {
  OAuthServer service;
  TempDir config;
  const std::string file = storeRecord(config, service.origin());
  makeReadOnly(file);
  ASSERT_NE(attributes(file) & FILE_ATTRIBUTE_READONLY, 0u);

  auto r = runCli({"logout"}, {{{"TARNWICK_URL", service.origin()}, {"AppData", config.path()}}, ""});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(exists(file));
  EXPECT_TRUE(exists(config / "tarnwick"));
  const auto revocations = service.requests("/oauth/revoke");
  ASSERT_EQ(revocations.size(), 1u);
  EXPECT_EQ(revocations[0].body, "client_id=client-1&token=stored-access");
}

// "download" creates its file with CREATE_NEW: whatever already has the
// name stays as it was, and the message names the path as typed, in UTF-8.
TEST(CliWindows, DownloadRefusedWhenTheNameExists) {
  McpServer server;
  server.on("tools/call", [](const Received&) {
    return Reply::ok({{"content", json::Value::array()},
                      {"structuredContent", {{"powershell_command", "Write-Host 'set up'"}}}});
  });
  TempDir config;
  TempDir work;
  auto download = [&](const std::string& name) {
    return runCli({"download", "windows", name}, {{{"TARNWICK_URL", server.origin()},
                                                   {"TARNWICK_TOKEN", "some-key"},
                                                   {"AppData", config.path()}},
                                                  work.path()});
  };
  const std::string content =
      "# Tarn Wick encrypted DNS setup. Review before running as administrator.\n"
      "Write-Host 'set up'\n";

  // A new name, non-ASCII too, is written with bare line feeds, as received.
  const std::string fresh = "d\u00e9j\u00e0 \u65e5.ps1";
  auto r = download(fresh);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"saved_to\": " + json::quote(work / fresh) + "\n"), std::string::npos)
      << r.out;
  auto written = files::readFile(work / fresh);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(*written, content);
  EXPECT_EQ(attributes(work / fresh) & FILE_ATTRIBUTE_READONLY, 0u);

  writeFile(work / "plain.ps1", "keep");
  writeFile(work / "readonly.ps1", "keep");
  makeReadOnly(work / "readonly.ps1");
  makeFolder(work / "folder.ps1");
  for (const std::string& name : {fresh, std::string("plain.ps1"), std::string("readonly.ps1"),
                                  std::string("folder.ps1")}) {
    SCOPED_TRACE(name);
    r = download(name);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string prefix = "could not save setup file (choose a new filename): open " + name + ": ";
    EXPECT_TRUE(r.err.starts_with(prefix)) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
  }
  std::string data;
  ASSERT_TRUE(readFile(work / "plain.ps1", data));
  EXPECT_EQ(data, "keep");
  ASSERT_TRUE(readFile(work / "readonly.ps1", data));
  EXPECT_EQ(data, "keep");
}

// Wine's own functions, present only when running under Wine.
bool underWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// Whether the Linux side of Wine has the file at unixPath.
bool linuxHas(const char* unixPath) {
  using DosName = WCHAR*(CDECL*)(LPCSTR);
  auto dosName = reinterpret_cast<DosName>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
  if (!dosName) return false;
  WCHAR* name = dosName(unixPath);
  if (!name) return false;
  const bool found = GetFileAttributesW(name) != INVALID_FILE_ATTRIBUTES;
  HeapFree(GetProcessHeap(), 0, name);
  return found;
}

// The sign-in starts "rundll32 url.dll,FileProtocolHandler URL". Under Wine
// that hands the URL to xdg-open on the Linux side, which runs $BROWSER from
// the Linux environment Wine was started in (Windows programs see it too,
// but a Windows environment block does not reach Linux programs).
// scripts/windows-test sets it to curl following redirects, which takes the
// sign-in page's redirect to the program's loopback callback as a browser
// would.
TEST(CliWindows, SignInThroughRundll32) {
  if (!underWine()) GTEST_SKIP() << "plays the browser through Wine's Linux side";
  if (GetEnvironmentVariableW(L"BROWSER", nullptr, 0) == 0 || !linuxHas("/usr/bin/xdg-open"))
    GTEST_SKIP() << "needs xdg-open and $BROWSER on the Linux side (see scripts/windows-test)";

  OAuthServer service;
  TempDir config;
  const CliOptions options{{{"TARNWICK_URL", service.origin()}, {"AppData", config.path()}}, ""};
  auto r = runCli({"login"}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  ASSERT_EQ(r.err.rfind(kPrompt, 0), 0u) << r.err;
  const std::string url =
      r.err.substr(kPrompt.size(), r.err.find('\n', kPrompt.size()) - kPrompt.size());
  EXPECT_EQ(url.rfind(service.origin() + "/oauth/authorize?client_id=client-1&", 0), 0u) << url;
  EXPECT_EQ(r.err, kPrompt + url + "\nConnected to Tarn Wick.\n");
  ASSERT_EQ(service.requests("/oauth/authorize").size(), 1u);
  ASSERT_EQ(service.requests("/oauth/token").size(), 1u);

  // The record is in %AppData%\tarnwick, an ordinary writable file.
  const std::string file = config / "tarnwick\\credentials.json";
  std::string text;
  ASSERT_TRUE(readFile(file, text));
  auto record = account::decodeCredentials(text);
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(record->Base, service.origin());
  EXPECT_EQ(record->Token, "access-1");
  EXPECT_EQ(attributes(file) & FILE_ATTRIBUTE_READONLY, 0u);

  r = runCli({"logout"}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(exists(file));
  ASSERT_EQ(service.requests("/oauth/revoke").size(), 1u);
  EXPECT_EQ(service.requests("/oauth/revoke")[0].body, "client_id=client-1&token=access-1");
}

}  // namespace
}  // namespace tw::testing

#endif  // _WIN32
