// Running the program and temporary folders on Windows.
#include "support/cli.h"

#include <windows.h>

#include <array>
#include <cwctype>
#include <stdexcept>
#include <string>
#include <thread>

#include "crypto/crypto.h"
#include "os/process.h"
#include "text/utf8.h"

namespace tw::testing {

namespace {

using utf8::narrow;
using utf8::widen;

// Reads the thread's last error, so call it before another system call can replace that value.
[[noreturn]] void failWith(const std::string& what) {
  throw std::runtime_error(what + ": error " + std::to_string(GetLastError()));
}

// tarnwick.exe in the folder of the running test program.
std::wstring binaryPath() {
  std::wstring self(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (n == 0) failWith("GetModuleFileNameW");
    // A path that does not fit fills the buffer and returns its full size, so only a smaller n is
    // a complete path. Otherwise the buffer doubles, from 260 to 520 characters and so on.
    if (n < self.size()) {
      self.resize(n);
      break;
    }
    self.resize(self.size() * 2);
  }
  // The + 1 keeps the separator; with none found, npos + 1 wraps to 0 and the bare file name
  // remains.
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
    // Called without a buffer, this counts the terminating null, while the second call does not,
    // so the resize trims it: a value of 7 characters gives 8, then 7. An unset variable gives 0
    // and is left out.
    const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) continue;
    std::wstring value(n, L'\0');
    value.resize(GetEnvironmentVariableW(name, value.data(), n));
    byName[upper(name)] = {name, value};
  }
  // Runs after the inherited variables so that the test's value wins. The upper-case key makes
  // "Path" and "PATH" one entry, which keeps the test's spelling.
  for (const auto& [k, v] : vars) byName[upper(widen(k))] = {widen(k), widen(v)};
  std::wstring block;
  for (const auto& [key, entry] : byName) {
    block += entry.first + L"=" + entry.second;
    block += L'\0';
  }
  // The block ends with an extra null after the last entry's own, as in A=1\0\0; an empty one
  // still needs two.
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

cliResult runCLI(const std::vector<std::string>& args, const cliOptions& options) {
  const std::wstring binary = binaryPath();
  std::vector<std::string> argv{narrow(binary)};
  argv.insert(argv.end(), args.begin(), args.end());
  // Not const, because CreateProcessW may write into the command line buffer.
  std::wstring line = process::commandLine(argv);
  std::wstring env = environmentBlock(options.Env);

  // Only the child's ends of the pipes and the null device are inherited.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE outRead, outWrite, errRead, errWrite;
  if (!CreatePipe(&outRead, &outWrite, &inherit, 0)) failWith("CreatePipe");
  if (!CreatePipe(&errRead, &errWrite, &inherit, 0)) failWith("CreatePipe");
  // CreatePipe made both ends inheritable; the read ends stay with this process alone.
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
  const std::wstring cwd = widen(options.Cwd);
  const BOOL started =
      CreateProcessW(binary.c_str(), line.data(), nullptr, nullptr, TRUE,
                     CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, env.data(),
                     cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
  // Saved at once, since the CloseHandle calls below may overwrite it before failWith reads it.
  const DWORD startError = GetLastError();
  // This process must drop its write ends before draining: ReadFile reports the end only when the
  // last write handle is closed, so drain would otherwise never return.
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

  cliResult result;
  // Both pipes are read at the same time. Were they read in turn, a child that filled the error
  // pipe would block while this thread still waited for its output to end. result.Err belongs to
  // the reader thread until the join.
  std::thread errReader([&] { drain(errRead, result.Err); });
  drain(outRead, result.Out);
  errReader.join();
  CloseHandle(outRead);
  CloseHandle(errRead);
  // The child can close its streams before it exits, and the exit code is final only after this
  // wait.
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  result.Status = static_cast<int>(code);
  return result;
}

tempDir::tempDir() {
  std::wstring base(MAX_PATH + 1, L'\0');
  // The returned length excludes the null; a failure returns 0, which leaves base empty.
  base.resize(GetTempPathW(static_cast<DWORD>(base.size()), base.data()));
  if (base.empty()) failWith("GetTempPathW");
  if (base.back() != L'\\') base += L'\\';
  static const char kHex[] = "0123456789abcdef";
  // Six random bytes become 12 hex digits, 0x3F giving "3f". Only a name already taken is tried
  // again; other errors fail at once.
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

}  // namespace tw::testing
