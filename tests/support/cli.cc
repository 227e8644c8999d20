#include "support/cli.h"

#ifdef _WIN32
#include <windows.h>

#include <array>
#include <cwctype>
#include <thread>

#include "platform/crypto.h"
#include "platform/process.h"
#include "platform/utf8.h"
#else
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tw::testing {

#ifdef _WIN32

namespace {

using utf8::narrow;
using utf8::widen;

[[noreturn]] void failWith(const std::string& what) {
  throw std::runtime_error(what + ": error " + std::to_string(GetLastError()));
}

// tarnwick.exe in the folder of the running test program.
std::wstring binaryPath() {
  std::wstring self(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (n == 0) failWith("GetModuleFileNameW");
    if (n < self.size()) {
      self.resize(n);
      break;
    }
    self.resize(self.size() * 2);
  }
  return self.substr(0, self.find_last_of(L"\\/") + 1) + L"tarnwick.exe";
}

std::wstring upper(std::wstring s) {
  for (wchar_t& c : s) c = static_cast<wchar_t>(std::towupper(c));
  return s;
}

// The child's environment block: the variables the system needs, taken
// from this process, then the test's own; sorted by name without regard to
// case, as Windows keeps it.
std::wstring environmentBlock(const std::map<std::string, std::string>& vars) {
  std::map<std::wstring, std::pair<std::wstring, std::wstring>> byName;
  for (const wchar_t* name : {L"PATH", L"SystemRoot", L"windir", L"SystemDrive", L"TEMP", L"TMP"}) {
    const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) continue;
    std::wstring value(n, L'\0');
    value.resize(GetEnvironmentVariableW(name, value.data(), n));
    byName[upper(name)] = {name, value};
  }
  for (const auto& [k, v] : vars) byName[upper(widen(k))] = {widen(k), widen(v)};
  std::wstring block;
  for (const auto& [key, entry] : byName) {
    block += entry.first + L"=" + entry.second;
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// Reads from h until the writer closes it.
void drain(HANDLE h, std::string& out) {
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
}

}  // namespace

CliResult runCli(const std::vector<std::string>& args, const CliOptions& options) {
  const std::wstring binary = binaryPath();
  std::vector<std::string> argv{narrow(binary)};
  argv.insert(argv.end(), args.begin(), args.end());
  std::wstring line = process::commandLine(argv);
  std::wstring env = environmentBlock(options.env);

  // Only the child's ends of the pipes and the null device are inherited.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE outRead, outWrite, errRead, errWrite;
  if (!CreatePipe(&outRead, &outWrite, &inherit, 0)) failWith("CreatePipe");
  if (!CreatePipe(&errRead, &errWrite, &inherit, 0)) failWith("CreatePipe");
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
  HANDLE null = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            OPEN_EXISTING, 0, nullptr);
  if (null == INVALID_HANDLE_VALUE) failWith("open NUL");

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = null;
  si.hStdOutput = outWrite;
  si.hStdError = errWrite;
  PROCESS_INFORMATION pi{};
  const std::wstring cwd = widen(options.cwd);
  const BOOL started =
      CreateProcessW(binary.c_str(), line.data(), nullptr, nullptr, TRUE,
                     CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, env.data(),
                     cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
  const DWORD startError = GetLastError();
  CloseHandle(outWrite);
  CloseHandle(errWrite);
  CloseHandle(null);
  if (!started) {
    CloseHandle(outRead);
    CloseHandle(errRead);
    SetLastError(startError);
    failWith("CreateProcessW " + narrow(binary));
  }
  CloseHandle(pi.hThread);

  CliResult result;
  std::thread errReader([&] { drain(errRead, result.err); });
  drain(outRead, result.out);
  errReader.join();
  CloseHandle(outRead);
  CloseHandle(errRead);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  result.status = static_cast<int>(code);
  return result;
}

TempDir::TempDir() {
  std::wstring base(MAX_PATH + 1, L'\0');
  base.resize(GetTempPathW(static_cast<DWORD>(base.size()), base.data()));
  if (base.empty()) failWith("GetTempPathW");
  if (base.back() != L'\\') base += L'\\';
  static const char kHex[] = "0123456789abcdef";
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::array<unsigned char, 6> r{};
    crypto::secureRandom(r);
    std::string name = "tarnwick-test-";
    for (unsigned char b : r) {
      name += kHex[b >> 4];
      name += kHex[b & 0xF];
    }
    const std::wstring dir = base + widen(name);
    if (CreateDirectoryW(dir.c_str(), nullptr)) {
      path_ = narrow(dir);
      return;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) failWith("CreateDirectoryW " + narrow(dir));
  }
  failWith("CreateDirectoryW");
}

#else

CliResult runCli(const std::vector<std::string>& args, const CliOptions& options) {
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  std::vector<std::string> argStore{TARNWICK_BINARY};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStore;
  if (const char* path = std::getenv("PATH"); path && !options.env.count("PATH"))
    envStore.push_back(std::string("PATH=") + path);
  for (const auto& [k, v] : options.env) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid;
  const int rc = posix_spawn(&pid, TARNWICK_BINARY, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) throw std::runtime_error("spawn failed");

  CliResult result;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tarnwick-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

#endif

TempDir::~TempDir() {
  std::error_code ec;
  // Restore write permission where a test removed it, so cleanup works.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

}  // namespace tw::testing
