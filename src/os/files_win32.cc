// The file operations on Windows.
#include "os/files.h"

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <thread>
#include <utility>

#include "signals/interrupt_hold.h"
#include "os/files_system.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace tw::files {
namespace {

using utf8::narrow;
using utf8::widen;

}  // namespace

namespace sys {
namespace {

// Unix seconds of a FILETIME (100 ns steps since 1601).
std::int64_t unixSeconds(const FILETIME& t) {
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  return static_cast<std::int64_t>(ticks / 10000000ULL) - 11644473600LL;
}

}  // namespace

char separator() { return '\\'; }

bool isSeparator(char c) { return c == '\\' || c == '/'; }

std::size_t volumeLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0])))
    return 2;
  // UNC: two separators, a host, a separator and a share name.
  if (path.size() >= 5 && isSeparator(path[0]) && isSeparator(path[1]) && !isSeparator(path[2]) &&
      path[2] != '.') {
    std::size_t i = 3;
    while (i < path.size() && !isSeparator(path[i])) ++i;
    if (i + 1 < path.size() && !isSeparator(path[i + 1])) {
      ++i;
      while (i < path.size() && !isSeparator(path[i])) ++i;
      return i;
    }
  }
  return 0;
}

// Written out rather than left to std::filesystem: its narrow strings are
// in the ANSI code page here, not UTF-8, and its volume rules differ.
std::string clean(std::string_view path) {
  const std::size_t vol = volumeLength(path);
  std::string volume(path.substr(0, vol));
  for (char& c : volume)
    if (c == '/') c = '\\';
  path.remove_prefix(vol);
  const bool rooted = !path.empty() && isSeparator(path[0]);

  std::vector<std::string_view> parts;
  std::size_t dotdots = 0;  // leading ".." elements kept in a relative path
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && isSeparator(path[i])) ++i;
    std::size_t j = i;
    while (j < path.size() && !isSeparator(path[j])) ++j;
    const std::string_view part = path.substr(i, j - i);
    i = j;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(part);
  }

  std::string out = volume;
  if (rooted) out += '\\';
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '\\';
    out += parts[k];
  }
  if (out.size() == volume.size()) out += '.';
  return out;
}

std::vector<entry> listFolder(const std::string& dir) {
  std::vector<entry> entries;
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW(widen(dir + "\\*").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return entries;
  do {
    const std::string name = narrow(found.cFileName);
    if (name == "." || name == "..") continue;
    const bool plain = !(found.dwFileAttributes &
                         (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
    entries.push_back({name, unixSeconds(found.ftLastWriteTime), plain});
  } while (FindNextFileW(h, &found));
  FindClose(h);
  return entries;
}

std::int64_t now() {
  FILETIME t;
  GetSystemTimeAsFileTime(&t);
  return unixSeconds(t);
}

std::string linkTarget(const std::string& path) { return path; }

}  // namespace sys

namespace {

bool isNotFound(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// "op path: reason" for a Windows error code, the system's text without its
// final full stop and line break.
std::unexpected<error> osError(std::string_view op, std::string_view path, DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string reason = n ? narrow(std::wstring_view(buf, n)) : "error " + std::to_string(code);
  if (buf) LocalFree(buf);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                             reason.back() == '.' || reason.back() == ' '))
    reason.pop_back();
  return fail(std::string(op) + " " + std::string(path) + ": " + ascii::lowerFirst(reason),
              isNotFound(code) ? errorKind::NotFound : errorKind::None);
}

DWORD writeAll(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(data.size() > 0x40000000 ? 0x40000000 : data.size());
    DWORD written = 0;
    if (!WriteFile(h, data.data(), chunk, &written, nullptr)) return GetLastError();
    if (written == 0) return ERROR_WRITE_FAULT;
    data.remove_prefix(written);
  }
  return 0;
}

// The pauses between tries of a replacement's rename (see kReplaceWait).
constexpr std::chrono::milliseconds kFirstPause{10};
constexpr std::chrono::milliseconds kLongestPause{250};

// Whether a rename over path failed with code because another program
// holds the file, or the new file, open, which may end in a moment:
// Windows refuses to replace a file that is open without delete sharing
// (Wine: open at all) or to move one so opened. A folder or a read-only
// file in the way gives the same codes but stays.
bool heldOpen(DWORD code, const std::wstring& path) {
  if (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION && code != ERROR_LOCK_VIOLATION)
    return false;
  const DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs == INVALID_FILE_ATTRIBUTES ||
         !(attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY));
}

// Closes a handle when it goes out of scope.
class ownedHandle {
 public:
  explicit ownedHandle(HANDLE h) : h_(h) {}
  ~ownedHandle() { CloseHandle(h_); }
  ownedHandle(const ownedHandle&) = delete;
  ownedHandle& operator=(const ownedHandle&) = delete;

 private:
  HANDLE h_;
};

}  // namespace

result<std::string> userConfigDir(const os::environment& env) {
  std::string dir = env.value("AppData");
  if (dir.empty()) return fail("%AppData% is not defined");
  return dir;
}

std::string absolute(std::string_view path) {
  // GetFullPathNameW knows each drive's own current folder.
  const std::wstring w = widen(path.empty() ? std::string_view(".") : path);
  const DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n != 0) {
    std::wstring full(n, L'\0');
    const DWORD m = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
    if (m != 0 && m < n) {
      full.resize(m);
      return sys::clean(narrow(full));
    }
  }
  return sys::clean(path);
}

result<std::string> readFile(const std::string& path, std::size_t maxBytes) {
  // Opening never waits here (a busy pipe fails at once); folders cannot
  // be opened this way at all. Deletion is shared too: a reader then
  // neither keeps another program from renaming a new file over this one
  // (where the system allows that for files open with delete sharing) nor
  // fails while another program has the file open to delete or rename it.
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return osError("open", path, GetLastError());
  const ownedHandle file(h);
  // Pipes, consoles and devices are not read: they may never end.
  if (GetFileType(h) != FILE_TYPE_DISK) return fail("read " + path + ": not a regular file");

  std::string data;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) return osError("read", path, GetLastError());
    if (n == 0) break;
    if (n > maxBytes - data.size())
      return fail("read " + path + ": file is larger than " + std::to_string(maxBytes) +
                  " bytes");
    data.append(buf, n);
  }
  return data;
}

status makeDirs(const std::string& dir, unsigned mode) {
  const std::wstring w = widen(dir);
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return osError("mkdir", dir, ERROR_DIRECTORY);
  }
  const std::string parent = sys::parentOf(dir);
  if (!parent.empty() && parent.size() < dir.size() && parent.size() > sys::volumeLength(parent)) {
    if (auto st = makeDirs(parent, mode); !st) return st;
  }
  // Folders take the access rules of their parent: mode is not used.
  if (!CreateDirectoryW(w.c_str(), nullptr)) {
    const DWORD code = GetLastError();
    // Someone else may have made it meanwhile.
    attrs = GetFileAttributesW(w.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return {};
    return osError("mkdir", dir, code);
  }
  return {};
}

status pendingReplace::create(const std::string& path) {
  path_ = path;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 16; ++attempt) {
    temp_ = sys::tempNameFor(path);
    h = CreateFileW(widen(temp_).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (h == INVALID_HANDLE_VALUE) return osError("open", temp_, GetLastError());
  // From here on the destructor deletes the file.
  handle_ = reinterpret_cast<std::intptr_t>(h);
  return {};
}

status pendingReplace::write(std::string_view data) {
  if (DWORD code = writeAll(reinterpret_cast<HANDLE>(handle_), data))
    return osError("write", temp_, code);
  return {};
}

void pendingReplace::abandon() {
  if (handle_ == -1) return;
  CloseHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, -1)));
  DeleteFileW(widen(temp_).c_str());
}

status pendingReplace::commit(std::string_view data, const replaceWait& wait) {
  if (handle_ == -1) return osError("write", temp_, ERROR_INVALID_HANDLE);
  const signals::interruptHold held;
  const HANDLE h = reinterpret_cast<HANDLE>(handle_);
  // Every failure from here on deletes the temporary file: it holds data.
  auto failed = [&](std::string_view op, const std::string& p, DWORD code) {
    abandon();
    return osError(op, p, code);
  };
  if (reserved_ > 0) {
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(h, start, nullptr, FILE_BEGIN)) return failed("seek", temp_, GetLastError());
  }
  if (DWORD code = writeAll(h, data)) return failed("write", temp_, code);
  if (data.size() < reserved_ && !SetEndOfFile(h)) return failed("truncate", temp_, GetLastError());
  if (!FlushFileBuffers(h)) return failed("sync", temp_, GetLastError());
  handle_ = -1;
  const std::wstring wtemp = widen(temp_);
  if (!CloseHandle(h)) {
    const DWORD code = GetLastError();
    DeleteFileW(wtemp.c_str());
    return osError("close", temp_, code);
  }
  const std::wstring wpath = widen(path_);
  std::chrono::milliseconds waited{0};
  auto pause = kFirstPause;
  for (;;) {
    if (MoveFileExW(wtemp.c_str(), wpath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return {};
    const DWORD code = GetLastError();
    if (waited >= wait.Limit || !heldOpen(code, wpath)) {
      DeleteFileW(wtemp.c_str());
      return osError("rename", temp_ + " " + path_, code);
    }
    pause = std::min(pause, wait.Limit - waited);
    if (wait.Pause)
      wait.Pause(pause);
    else
      std::this_thread::sleep_for(pause);
    waited += pause;
    pause = std::min(pause * 2, kLongestPause);
  }
}

newFile::newFile(newFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, nullptr)) {}

newFile& newFile::operator=(newFile&& other) noexcept {
  if (this != &other) {
    (void)close();
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

newFile::~newFile() { (void)close(); }

status newFile::write(std::string_view data) {
  if (!handle_) return osError("write", path_, ERROR_INVALID_HANDLE);
  if (DWORD code = writeAll(static_cast<HANDLE>(handle_), data)) return osError("write", path_, code);
  return {};
}

status newFile::close() {
  if (!handle_) return {};
  const BOOL ok = CloseHandle(static_cast<HANDLE>(std::exchange(handle_, nullptr)));
  if (!ok) return osError("close", path_, GetLastError());
  return {};
}

result<newFile> createNew(const std::string& path, unsigned mode) {
  newFile file;
  file.path_ = path;
  // CREATE_NEW fails on any existing name, a link included, without
  // following it. Windows has no owner-only bits to set: mode is not used.
  (void)mode;
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return osError("open", path, GetLastError());
  file.handle_ = h;
  return file;
}

namespace sys {

result<std::intptr_t> openLock(const std::string& path) {
  // Shared for reading and writing, so every process can open it; no one
  // can delete it while it is open.
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return osError("open", path, GetLastError());
  return reinterpret_cast<std::intptr_t>(h);
}

result<bool> tryLock(std::intptr_t handle, const std::string& path) {
  // The lock covers the first byte, whether or not the file has one; the
  // handle is synchronous, so a call that cannot take it returns at once.
  OVERLAPPED at{};
  if (LockFileEx(reinterpret_cast<HANDLE>(handle), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY,
                 0, 1, 0, &at))
    return true;
  const DWORD code = GetLastError();
  if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return false;
  return osError("lock", path, code);
}

void closeLock(std::intptr_t handle) { CloseHandle(reinterpret_cast<HANDLE>(handle)); }

}  // namespace sys

status removeFile(const std::string& path) {
  const std::wstring w = widen(path);
  const DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    if (isNotFound(code)) return {};
    return osError("remove", path, code);
  }
  if (attrs & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(w.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
  if (!DeleteFileW(w.c_str())) {
    const DWORD code = GetLastError();
    if (isNotFound(code)) return {};
    return osError("remove", path, code);
  }
  return {};
}

}  // namespace tw::files
