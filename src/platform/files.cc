#include "platform/files.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/crypto.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tw::files {
namespace {

#ifdef _WIN32
constexpr char kSeparator = '\\';
bool isSeparator(char c) { return c == '\\' || c == '/'; }
#else
constexpr char kSeparator = '/';
bool isSeparator(char c) { return c == '/'; }
#endif

// The system's description of a failure, with its first letter in lower
// case to fit the program's own messages.
std::string lowerFirst(std::string reason) {
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

#ifdef _WIN32

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

bool isNotFound(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// "op path: reason" for a Windows error code, the system's text without its
// final full stop and line break.
std::unexpected<Error> osError(std::string_view op, std::string_view path, DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string reason = n ? narrow(std::wstring_view(buf, n)) : "error " + std::to_string(code);
  if (buf) LocalFree(buf);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                             reason.back() == '.' || reason.back() == ' '))
    reason.pop_back();
  return fail(std::string(op) + " " + std::string(path) + ": " + lowerFirst(reason),
              isNotFound(code) ? ErrorKind::NotFound : ErrorKind::None);
}

#else

// "op path: reason" for an errno value, as the rest of the program words
// system failures.
std::unexpected<Error> osError(std::string_view op, std::string_view path, int code) {
  return fail(std::string(op) + " " + std::string(path) + ": " + lowerFirst(std::strerror(code)),
              code == ENOENT ? ErrorKind::NotFound : ErrorKind::None);
}

#endif

// The length of the leading volume name ("C:", "\\host\share") of a Windows
// path; always 0 elsewhere.
std::size_t volumeLength([[maybe_unused]] std::string_view path) {
#ifdef _WIN32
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
#endif
  return 0;
}

[[maybe_unused]] bool isAbsolute(std::string_view path) {
#ifdef _WIN32
  const std::size_t v = volumeLength(path);
  if (v == 0) return false;
  if (path[1] != ':') return true;  // UNC
  return v < path.size() && isSeparator(path[v]);
#else
  return !path.empty() && path[0] == '/';
#endif
}

// The shortest path naming the same file by lexical rules only: separators
// collapsed, "." elements dropped, ".." elements removed together with the
// element before them ("/.." is "/"). An empty path is ".".
std::string clean(std::string_view path) {
  const std::size_t vol = volumeLength(path);
  std::string volume(path.substr(0, vol));
#ifdef _WIN32
  for (char& c : volume)
    if (c == '/') c = '\\';
#endif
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
  if (rooted) out += kSeparator;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += kSeparator;
    out += parts[k];
  }
  if (out.size() == volume.size()) out += '.';
  return out;
}

// The folder that holds path: path without its last element and the
// separators before it. Empty when path has a single element.
std::string parentOf(std::string_view path) {
  const std::size_t vol = volumeLength(path);
  std::size_t end = path.size();
  while (end > vol && isSeparator(path[end - 1])) --end;
  while (end > vol && !isSeparator(path[end - 1])) --end;
  while (end > vol + 1 && isSeparator(path[end - 1])) --end;
  return std::string(path.substr(0, end));
}

// The last element of path.
std::string baseOf(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0 && isSeparator(path[end - 1])) --end;
  std::size_t start = end;
  while (start > 0 && !isSeparator(path[start - 1])) --start;
  return std::string(path.substr(start, end - start));
}

// A name for a temporary file beside path, unlikely to be taken:
// ".NAME.tmp-" and sixteen hexadecimal digits.
std::string tempNameFor(const std::string& path) {
  static const char kHex[] = "0123456789abcdef";
  std::array<unsigned char, 8> r{};
  crypto::secureRandom(r);
  std::string suffix;
  for (unsigned char b : r) {
    suffix += kHex[b >> 4];
    suffix += kHex[b & 0xF];
  }
  const std::string dir = parentOf(path);
  std::string name = "." + baseOf(path) + ".tmp-" + suffix;
  if (dir.empty()) return name;
  if (isSeparator(dir.back())) return dir + name;
  return dir + kSeparator + name;
}

#ifndef _WIN32
// Writes all of data to fd, going on after partial writes and interruptions.
int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}
#else
DWORD writeAll(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(
        data.size() > 0x40000000 ? 0x40000000 : data.size());
    DWORD written = 0;
    if (!WriteFile(h, data.data(), chunk, &written, nullptr)) return GetLastError();
    if (written == 0) return ERROR_WRITE_FAULT;
    data.remove_prefix(written);
  }
  return 0;
}
#endif

}  // namespace

Result<std::string> userConfigDir(const Environment& env) {
#if defined(_WIN32)
  std::string dir = env.value("AppData");
  if (dir.empty()) return fail("%AppData% is not defined");
  return dir;
#elif defined(__APPLE__)
  std::string home = env.value("HOME");
  if (home.empty()) return fail("$HOME is not defined");
  return home + "/Library/Application Support";
#else
  std::string dir = env.value("XDG_CONFIG_HOME");
  if (isAbsolute(dir)) return dir;
  std::string home = env.value("HOME");
  if (home.empty()) return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return home + "/.config";
#endif
}

std::string join(std::string_view dir, std::string_view name) {
  if (dir.empty() && name.empty()) return {};
  if (dir.empty()) return clean(name);
  if (name.empty()) return clean(dir);
  std::string joined(dir);
  joined += kSeparator;
  joined += name;
  return clean(joined);
}

std::string absolute(std::string_view path) {
#ifdef _WIN32
  // GetFullPathNameW knows each drive's own current folder.
  const std::wstring w = widen(path.empty() ? std::string_view(".") : path);
  const DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n != 0) {
    std::wstring full(n, L'\0');
    const DWORD m = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
    if (m != 0 && m < n) {
      full.resize(m);
      return clean(narrow(full));
    }
  }
  return clean(path);
#else
  if (isAbsolute(path)) return clean(path);
  std::string cwd;
  for (std::size_t size = 256;; size *= 2) {
    std::string buf(size, '\0');
    if (::getcwd(buf.data(), buf.size())) {
      cwd = buf.c_str();
      break;
    }
    // Without a current folder the path cannot be anchored; keep it relative.
    if (errno != ERANGE) return clean(path);
  }
  return join(cwd, path);
#endif
}

Result<std::string> readFile(const std::string& path) {
#ifdef _WIN32
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return osError("open", path, GetLastError());
  std::string data;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      const DWORD code = GetLastError();
      CloseHandle(h);
      return osError("read", path, code);
    }
    if (n == 0) break;
    data.append(buf, n);
  }
  CloseHandle(h);
  return data;
#else
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return osError("open", path, errno);
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return osError("read", path, code);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
#endif
}

Status makeDirs(const std::string& dir, unsigned mode) {
#ifdef _WIN32
  (void)mode;  // folders take the access rules of their parent
  const std::wstring w = widen(dir);
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return osError("mkdir", dir, ERROR_DIRECTORY);
  }
  const std::string parent = parentOf(dir);
  if (!parent.empty() && parent.size() < dir.size() && parent.size() > volumeLength(parent)) {
    if (auto st = makeDirs(parent, mode); !st) return st;
  }
  if (!CreateDirectoryW(w.c_str(), nullptr)) {
    const DWORD code = GetLastError();
    // Someone else may have made it meanwhile.
    attrs = GetFileAttributesW(w.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return {};
    return osError("mkdir", dir, code);
  }
  return {};
#else
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return osError("mkdir", dir, ENOTDIR);
  }
  const std::string parent = parentOf(dir);
  if (!parent.empty() && parent.size() < dir.size() && parent != "/") {
    if (auto made = makeDirs(parent, mode); !made) return made;
  }
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) {
    const int code = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return osError("mkdir", dir, code);
  }
  return {};
#endif
}

Status replaceFile(const std::string& path, std::string_view data) {
#ifdef _WIN32
  std::string temp;
  std::wstring wtemp;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 16; ++attempt) {
    temp = tempNameFor(path);
    wtemp = widen(temp);
    h = CreateFileW(wtemp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                    nullptr);
    if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (h == INVALID_HANDLE_VALUE) return osError("open", temp, GetLastError());
  auto abandon = [&](std::string_view op, const std::string& p, DWORD code) {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    DeleteFileW(wtemp.c_str());
    return osError(op, p, code);
  };
  if (DWORD code = writeAll(h, data)) return abandon("write", temp, code);
  if (!FlushFileBuffers(h)) return abandon("sync", temp, GetLastError());
  const BOOL closed = CloseHandle(h);
  h = INVALID_HANDLE_VALUE;
  if (!closed) return abandon("close", temp, GetLastError());
  if (!MoveFileExW(wtemp.c_str(), widen(path).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return abandon("rename", temp + " " + path, GetLastError());
  return {};
#else
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16; ++attempt) {
    temp = tempNameFor(path);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EEXIST && errno != EINTR)) break;
  }
  if (fd < 0) return osError("open", temp, errno);
  auto abandon = [&](std::string_view op, const std::string& p, int code) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return osError(op, p, code);
  };
  // The mode asked of open is narrowed by the umask; set it exactly.
  if (::fchmod(fd, 0600) != 0) return abandon("chmod", temp, errno);
  if (int code = writeAll(fd, data)) return abandon("write", temp, code);
  if (::fsync(fd) != 0) return abandon("sync", temp, errno);
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return abandon("close", temp, errno);
  if (::rename(temp.c_str(), path.c_str()) != 0)
    return abandon("rename", temp + " " + path, errno);

  // Make the rename itself durable. The new file is in place by now, so a
  // failure here is not reported: the caller's data is not lost by it.
  std::string dir = parentOf(path);
  if (dir.empty()) dir = ".";
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
#endif
}

NewFile::NewFile(NewFile&& other) noexcept : path_(std::move(other.path_)) {
#ifdef _WIN32
  handle_ = std::exchange(other.handle_, nullptr);
#else
  fd_ = std::exchange(other.fd_, -1);
#endif
}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    (void)close();
    path_ = std::move(other.path_);
#ifdef _WIN32
    handle_ = std::exchange(other.handle_, nullptr);
#else
    fd_ = std::exchange(other.fd_, -1);
#endif
  }
  return *this;
}

NewFile::~NewFile() { (void)close(); }

Status NewFile::write(std::string_view data) {
#ifdef _WIN32
  if (!handle_) return osError("write", path_, ERROR_INVALID_HANDLE);
  if (DWORD code = writeAll(static_cast<HANDLE>(handle_), data)) return osError("write", path_, code);
#else
  if (fd_ < 0) return osError("write", path_, EBADF);
  if (int code = writeAll(fd_, data)) return osError("write", path_, code);
#endif
  return {};
}

Status NewFile::close() {
#ifdef _WIN32
  if (!handle_) return {};
  const BOOL ok = CloseHandle(static_cast<HANDLE>(std::exchange(handle_, nullptr)));
  if (!ok) return osError("close", path_, GetLastError());
#else
  if (fd_ < 0) return {};
  // The descriptor is gone after close whatever it returns, even on EINTR,
  // so it is never retried.
  if (::close(std::exchange(fd_, -1)) != 0) return osError("close", path_, errno);
#endif
  return {};
}

Result<NewFile> createNew(const std::string& path, unsigned mode) {
  NewFile file;
  file.path_ = path;
#ifdef _WIN32
  // CREATE_NEW fails on any existing name, a link included, without
  // following it. Windows has no owner-only bits to set: mode is not used.
  (void)mode;
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return osError("open", path, GetLastError());
  file.handle_ = h;
#else
  // O_EXCL refuses any existing name, a dangling link included; O_NOFOLLOW
  // says so again for systems that would otherwise follow a final link.
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return osError("open", path, errno);
  file.fd_ = fd;
#endif
  return file;
}

Status removeFile(const std::string& path) {
#ifdef _WIN32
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
#else
  if (::unlink(path.c_str()) == 0) return {};
  // A missing file, or a missing folder on the way to it, is what was asked.
  if (errno == ENOENT || errno == ENOTDIR) return {};
  return osError("remove", path, errno);
#endif
}

}  // namespace tw::files
