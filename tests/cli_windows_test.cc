// What a Windows user meets and a Linux user does not: the configuration
// folder from %AppData%, words that arrive as UTF-16 and leave as UTF-8,
// the read-only mark on a credentials file, another program holding the
// credentials file open, exclusive creation of setup files, and the
// browser opened through rundll32. Each test gives the program its own
// AppData folder (or none), never the user's.
#ifdef _WIN32

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "account/credentials.h"
#include "json/json.h"
#include "net/url.h"
#include "os/files.h"
#include "support/cli.h"
#include "support/gate.h"
#include "support/held_file.h"
#include "support/mcp_server.h"
#include "support/oauth_server.h"
#include "text/utf8.h"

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
std::string storeRecord(const tempDir& dir, const std::string& base) {
  makeFolder(dir / "tarnwick");
  const std::string file = dir / "tarnwick\\credentials.json";
  writeFile(file, account::encodeCredentials({base, "client-1", "stored-access", "stored-refresh",
                                              4'000'000'000}));
  return file;
}

// The configuration folder is %AppData% and nothing else: the child gets
// no AppData from this process, so without one from the test there is none.
TEST(CliWindows, AppDataNotDefined) {
  oauthServer service;
  struct testCase {
    const char* Name;
    std::vector<std::string> Words;
    std::map<std::string, std::string> Env;
    std::string Err;
  };
  const testCase cases[] = {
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
    SCOPED_TRACE(c.Name);
    auto r = runCLI(c.Words, {c.Env, ""});
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err, c.Err);
  }
  EXPECT_TRUE(service.requests().empty());
}

// The name of the variable is not case-sensitive on Windows.
TEST(CliWindows, AppDataInAnyCase) {
  oauthServer service;
  for (const char* name : {"AppData", "APPDATA", "appdata"}) {
    SCOPED_TRACE(name);
    tempDir config;
    const std::string file = storeRecord(config, service.origin());
    auto r = runCLI({"logout"}, {{{"TARNWICK_URL", service.origin()}, {name, config.path()}}, ""});
    EXPECT_EQ(r.Status, 0);
    EXPECT_EQ(r.Err, "");
    EXPECT_FALSE(exists(file));
  }
  EXPECT_EQ(service.requests("/oauth/revoke").size(), 3u);
}

// Words travel as UTF-16 on the command line and reach the service as
// UTF-8, each exactly one word whatever quoting it needed; standard output
// carries UTF-8 with bare line feeds.
TEST(CliWindows, WordsReachTheServiceIntact) {
  mcpServer server;
  tempDir config;
  struct testCase {
    std::vector<std::string> Words;
    std::string Tool;
    std::string Arguments;  // compact, keys sorted
  };
  const testCase cases[] = {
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
    for (const auto& w : c.Words) line += "[" + w + "]";
    SCOPED_TRACE(line);
    auto r = runCLI(c.Words, {{{"TARNWICK_URL", server.origin()},
                               {"TARNWICK_TOKEN", "some-key"},
                               {"AppData", config.path()}},
                              ""});
    json::jsonValue echo = json::jsonValue::object();
    echo["arguments"] = *json::parse(c.Arguments);
    echo["name"] = c.Tool;
    EXPECT_EQ(r.Status, 0);
    EXPECT_EQ(r.Err, "");
    EXPECT_EQ(r.Out, json::indented(echo) + "\n");
    EXPECT_EQ(r.Out.find('\r'), std::string::npos);
    const auto call = server.last("tools/call");
    ASSERT_TRUE(call);
    EXPECT_EQ(json::compact(call->params()["arguments"]), c.Arguments);
  }
}

// Sign-out clears the read-only mark a user or a tool may have set, and
// removes the file.
TEST(CliWindows, LogoutRemovesReadOnlyCredentials) {
  oauthServer service;
  tempDir config;
  const std::string file = storeRecord(config, service.origin());
  makeReadOnly(file);
  ASSERT_NE(attributes(file) & FILE_ATTRIBUTE_READONLY, 0u);

  auto r = runCLI({"logout"}, {{{"TARNWICK_URL", service.origin()}, {"AppData", config.path()}}, ""});
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err, "");
  EXPECT_FALSE(exists(file));
  EXPECT_TRUE(exists(config / "tarnwick"));
  const auto revocations = service.requests("/oauth/revoke");
  ASSERT_EQ(revocations.size(), 1u);
  EXPECT_EQ(revocations[0].Body, "client_id=client-1&token=stored-access");
}

// The temporary file of a save under way in folder, held without delete
// sharing once the program has closed it: it closes that file just before
// renaming it over the record, and while it is held here that rename
// fails as well. Nothing is held when the file is gone (the save ended).
heldFile holdClosedSave(const std::string& folder) {
  for (;;) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(utf8::widen(folder + "\\.credentials.json.tmp-*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return {};
    FindClose(search);
    heldFile temp(folder + "\\" + utf8::narrow(found.cFileName), GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (temp.held() || GetLastError() != ERROR_SHARING_VIOLATION) return temp;
    // The program still writes it, and opened it without sharing.
    SwitchToThread();
  }
}

// Another program that has the record open (a script reading it, a virus
// scanner, a backup tool) keeps Windows from renaming a renewed record over
// it. The renewal waits for it to let go rather than fail once the service
// has spent the old refresh token: the renewed record is saved, and the
// grant stays live. The reader lets go of the record only once the program
// has closed its new record, the rename being next, and that file is held
// until then as well: the program's first try meets a held file unless it
// comes only after both have let go.
TEST(CliWindows, RenewalWaitsForAProgramHoldingTheRecord) {
  mcpServer tools;
  oauthServer service;
  service.forward("/mcp", tools.origin());
  service.rotateTokens("access-0", "refresh-0");
  tools.on("tools/list", [&](const receivedRequest& r) {
    if (r.header("Authorization").value_or("") != "Bearer access-1")
      return reply::http(401, "invalid token");
    return reply::ok(json::jsonValue{{"tools", json::jsonValue::array()}});
  });
  tempDir config;
  makeFolder(config / "tarnwick");
  const std::string file = config / "tarnwick\\credentials.json";
  // The stored access token is due.
  writeFile(file, account::encodeCredentials({service.origin(), "client-1", "access-0",
                                              "refresh-0", 0}));
  gate renewing;
  service.onRequest("/oauth/token", [&](const oauthRequest&) { renewing.open(); });

  heldFile reader(file, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_TRUE(reader.held());
  std::thread letGo([&] {
    (void)renewing.wait();
    heldFile save = holdClosedSave(config / "tarnwick");
    reader.letGo();
  });
  auto r = runCLI({"tools"}, {{{"TARNWICK_URL", service.origin()}, {"AppData", config.path()}}, ""});
  letGo.join();
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Err, "");
  EXPECT_NE(r.Out.find("\"tools\": []"), std::string::npos) << r.Out;

  const auto tokens = service.requests("/oauth/token");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(url::firstValue(tokens[0].form(), "refresh_token"), "refresh-0");
  std::string text;
  ASSERT_TRUE(readFile(file, text));
  auto record = account::decodeCredentials(text);
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(record->Token, "access-1");
  EXPECT_EQ(record->Refresh, "refresh-1");
  EXPECT_TRUE(service.live("access-1"));
  // No temporary file is left behind.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(config / "tarnwick"))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"credentials.json", "credentials.json.lock"}));
}

// "download" creates its file with CREATE_NEW: whatever already has the
// name stays as it was, and the message names the path as typed, in UTF-8.
TEST(CliWindows, DownloadRefusedWhenTheNameExists) {
  mcpServer server;
  server.on("tools/call", [](const receivedRequest&) {
    return reply::ok({{"content", json::jsonValue::array()},
                      {"structuredContent", {{"powershell_command", "Write-Host 'set up'"}}}});
  });
  tempDir config;
  tempDir work;
  auto download = [&](const std::string& name) {
    return runCLI({"download", "windows", name}, {{{"TARNWICK_URL", server.origin()},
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
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Out.find("\"saved_to\": " + json::quote(work / fresh) + "\n"), std::string::npos)
      << r.Out;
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
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Out, "");
    const std::string prefix = "could not save setup file (choose a new filename): open " + name + ": ";
    EXPECT_TRUE(r.Err.starts_with(prefix)) << r.Err;
    EXPECT_TRUE(r.Err.ends_with("\n")) << r.Err;
    EXPECT_EQ(r.Err.find('\r'), std::string::npos) << r.Err;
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
  using dosNameFunction = WCHAR*(CDECL*)(LPCSTR);
  auto dosName = reinterpret_cast<dosNameFunction>(reinterpret_cast<void*>(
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
// scripts/windows/test sets it to curl following redirects, which takes the
// sign-in page's redirect to the program's loopback callback as a browser
// would.
TEST(CliWindows, SignInThroughRundll32) {
  if (!underWine()) GTEST_SKIP() << "plays the browser through Wine's Linux side";
  if (GetEnvironmentVariableW(L"BROWSER", nullptr, 0) == 0 || !linuxHas("/usr/bin/xdg-open"))
    GTEST_SKIP() << "needs xdg-open and $BROWSER on the Linux side (see scripts/windows/test)";

  oauthServer service;
  tempDir config;
  const cliOptions options{{{"TARNWICK_URL", service.origin()}, {"AppData", config.path()}}, ""};
  auto r = runCLI({"login"}, options);
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Out, "");
  ASSERT_EQ(r.Err.rfind(kPrompt, 0), 0u) << r.Err;
  const std::string url =
      r.Err.substr(kPrompt.size(), r.Err.find('\n', kPrompt.size()) - kPrompt.size());
  EXPECT_EQ(url.rfind(service.origin() + "/oauth/authorize?client_id=client-1&", 0), 0u) << url;
  EXPECT_EQ(r.Err, kPrompt + url + "\nConnected to Tarn Wick.\n");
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

  r = runCLI({"logout"}, options);
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Err, "");
  EXPECT_FALSE(exists(file));
  ASSERT_EQ(service.requests("/oauth/revoke").size(), 1u);
  EXPECT_EQ(service.requests("/oauth/revoke")[0].Body, "client_id=client-1&token=access-1");
}

}  // namespace
}  // namespace tw::testing

#endif  // _WIN32
