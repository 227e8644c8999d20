// The file operations on POSIX systems.
#include "os/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <utility>

#include "signals/interrupt_hold.h"
#include "os/files_system.h"
#include "text/ascii.h"

namespace tw::files {
namespace sys {

char separator() { return '/'; }

bool isSeparator(char c) { return c == '/'; }

std::size_t volumeLength(std::string_view) { return 0; }

std::string clean(std::string_view path) {
  std::string out = std::filesystem::path(path).lexically_normal().native();
  // The lexical form keeps a final separator ("a/" stays "a/"); the
  // program's paths never end in one except the root.
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out.empty()) out = ".";
  return out;
}

std::vector<entry> listFolder(const std::string& dir) {
  std::vector<entry> entries;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return entries;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.push_back({std::string(name), static_cast<std::int64_t>(st.st_mtime),
                       S_ISREG(st.st_mode)});
  }
  ::closedir(d);
  return entries;
}

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string linkTarget(const std::string& path) {
  std::string p = path;
  // The system's own limit on links in one lookup.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(p.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return p;
    target.resize(static_cast<std::size_t>(n));
    if (target.starts_with('/')) {
      p = clean(target);
    } else {
      const std::string dir = parentOf(p);
      p = join(dir.empty() ? "." : dir, target);
    }
  }
  return path;
}

}  // namespace sys

namespace {

// "op path: reason" for an errno value, as the rest of the program words
// system failures.
std::unexpected<error> osError(std::string_view op, std::string_view path, int code) {
  return fail(std::string(op) + " " + std::string(path) + ": " + ascii::lowerFirst(std::strerror(code)),
              code == ENOENT || code == ENOTDIR ? errorKind::NotFound : errorKind::None);
}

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

// Closes a descriptor when it goes out of scope.
class descriptor {
 public:
  explicit descriptor(int fd) : fd_(fd) {}
  ~descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  descriptor(const descriptor&) = delete;
  descriptor& operator=(const descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

#if defined(__APPLE__)
result<std::string> userConfigDir(const os::environment& env) {
  std::string home = env.value("HOME");
  if (home.empty()) return fail("$HOME is not defined");
  return home + "/Library/Application Support";
}
#else
result<std::string> userConfigDir(const os::environment& env) {
  std::string dir = env.value("XDG_CONFIG_HOME");
  if (!dir.empty() && dir[0] == '/') return dir;
  std::string home = env.value("HOME");
  if (home.empty()) return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return home + "/.config";
}
#endif

std::string absolute(std::string_view path) {
  if (!path.empty() && path[0] == '/') return sys::clean(path);
  std::string cwd;
  for (std::size_t size = 256;; size *= 2) {
    std::string buf(size, '\0');
    if (::getcwd(buf.data(), buf.size())) {
      cwd = buf.c_str();
      break;
    }
    // Without a current folder the path cannot be anchored; keep it relative.
    if (errno != ERANGE) return sys::clean(path);
  }
  return join(cwd, path);
}

result<std::string> readFile(const std::string& path, std::size_t maxBytes) {
  // O_NONBLOCK: opening a FIFO with no writer would otherwise wait for one.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return osError("open", path, errno);
  const descriptor file(fd);
  // The check is made on what was opened, so nothing can be swapped in
  // between.
  struct stat st{};
  if (::fstat(fd, &st) != 0) return osError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return osError("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return fail("read " + path + ": not a regular file");

  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("read", path, errno);
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > maxBytes - data.size())
      return fail("read " + path + ": file is larger than " + std::to_string(maxBytes) +
                  " bytes");
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

status makeDirs(const std::string& dir, unsigned mode) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return osError("mkdir", dir, ENOTDIR);
  }
  const std::string parent = sys::parentOf(dir);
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
}

status pendingReplace::create(const std::string& given) {
  // A link is written through, as opening it would: the file it leads to is
  // replaced, and the link stays.
  path_ = sys::linkTarget(given);
  int fd = -1;
  for (int attempt = 0; attempt < 16; ++attempt) {
    temp_ = sys::tempNameFor(path_);
    fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EEXIST && errno != EINTR)) break;
  }
  if (fd < 0) return osError("open", temp_, errno);
  // From here on the destructor deletes the file.
  handle_ = fd;
  // The mode asked of open is narrowed by the umask; set it exactly.
  if (::fchmod(fd, 0600) != 0) return osError("chmod", temp_, errno);
  return {};
}

status pendingReplace::write(std::string_view data) {
  if (int code = writeAll(static_cast<int>(handle_), data)) return osError("write", temp_, code);
  return {};
}

void pendingReplace::abandon() {
  if (handle_ < 0) return;
  ::close(static_cast<int>(std::exchange(handle_, -1)));
  ::unlink(temp_.c_str());
}

status pendingReplace::commit(std::string_view data, const replaceWait& wait) {
  // rename(2) replaces a file however others hold it open: nothing to wait for.
  (void)wait;
  if (handle_ < 0) return osError("write", temp_, EBADF);
  const signals::interruptHold held;
  const int fd = static_cast<int>(handle_);
  // Every failure from here on deletes the temporary file: it holds data.
  auto failed = [&](std::string_view op, const std::string& p, int code) {
    abandon();
    return osError(op, p, code);
  };
  if (reserved_ > 0 && ::lseek(fd, 0, SEEK_SET) != 0) return failed("seek", temp_, errno);
  if (int code = writeAll(fd, data)) return failed("write", temp_, code);
  if (data.size() < reserved_ && ::ftruncate(fd, static_cast<off_t>(data.size())) != 0)
    return failed("truncate", temp_, errno);
  if (::fsync(fd) != 0) return failed("sync", temp_, errno);
  // The descriptor is gone whatever close returns.
  handle_ = -1;
  if (::close(fd) != 0) {
    const int code = errno;
    ::unlink(temp_.c_str());
    return osError("close", temp_, code);
  }
  if (::rename(temp_.c_str(), path_.c_str()) != 0) {
    const int code = errno;
    ::unlink(temp_.c_str());
    return osError("rename", temp_ + " " + path_, code);
  }

  // Make the rename itself durable. The new file is in place by now, so a
  // failure here is not reported: the caller's data is not lost by it.
  std::string dir = sys::parentOf(path_);
  if (dir.empty()) dir = ".";
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

newFile::newFile(newFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

newFile& newFile::operator=(newFile&& other) noexcept {
  if (this != &other) {
    (void)close();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

newFile::~newFile() { (void)close(); }

status newFile::write(std::string_view data) {
  if (fd_ < 0) return osError("write", path_, EBADF);
  if (int code = writeAll(fd_, data)) return osError("write", path_, code);
  return {};
}

status newFile::close() {
  if (fd_ < 0) return {};
  // The descriptor is gone after close whatever it returns, even on EINTR,
  // so it is never retried.
  if (::close(std::exchange(fd_, -1)) != 0) return osError("close", path_, errno);
  return {};
}

result<newFile> createNew(const std::string& path, unsigned mode) {
  newFile file;
  file.path_ = path;
  // O_EXCL refuses any existing name, a dangling link included; O_NOFOLLOW
  // says so again for systems that would otherwise follow a final link.
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return osError("open", path, errno);
  file.fd_ = fd;
  return file;
}

namespace sys {

result<std::intptr_t> openLock(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return osError("open", path, errno);
  return fd;
}

result<bool> tryLock(std::intptr_t handle, const std::string& path) {
  // flock belongs to the open file, so two opens in one process exclude
  // each other as two processes do.
  for (;;) {
    if (::flock(static_cast<int>(handle), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return osError("lock", path, errno);
  }
}

void closeLock(std::intptr_t handle) { ::close(static_cast<int>(handle)); }

}  // namespace sys

status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  // A missing file, or a missing folder on the way to it, is what was asked.
  if (errno == ENOENT || errno == ENOTDIR) return {};
  return osError("remove", path, errno);
}

}  // namespace tw::files
