// The file operations both systems share: path arithmetic and the naming
// of temporary files. The system calls live in files_posix.cc and
// files_win32.cc.
#include "os/files.h"

#include <algorithm>
#include <array>
#include <thread>
#include <utility>

#include "crypto/crypto.h"
#include "os/files_system.h"
#include "text/ascii.h"

namespace tw::files {
namespace sys {
namespace {

constexpr std::string_view kTempMark = ".tmp-";
constexpr std::size_t kTempDigits = 16;

// The last element of path.
std::string baseOf(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0 && isSeparator(path[end - 1])) --end;
  std::size_t start = end;
  while (start > 0 && !isSeparator(path[start - 1])) --start;
  return std::string(path.substr(start, end - start));
}

// Whether name is one that tempNameFor gives for a file named base.
bool isTempNameOf(std::string_view name, std::string_view base) {
  const std::size_t prefix = 1 + base.size() + kTempMark.size();
  if (name.size() != prefix + kTempDigits || name[0] != '.' ||
      name.substr(1, base.size()) != base || name.substr(1 + base.size(), kTempMark.size()) != kTempMark)
    return false;
  for (char c : name.substr(prefix))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::string parentOf(std::string_view path) {
  const std::size_t vol = volumeLength(path);
  std::size_t end = path.size();
  while (end > vol && isSeparator(path[end - 1])) --end;
  while (end > vol && !isSeparator(path[end - 1])) --end;
  while (end > vol + 1 && isSeparator(path[end - 1])) --end;
  return std::string(path.substr(0, end));
}

std::string tempNameFor(const std::string& path) {
  std::array<unsigned char, kTempDigits / 2> r{};
  crypto::secureRandom(r);
  std::string name = "." + baseOf(path) + std::string(kTempMark);
  for (unsigned char b : r) ascii::appendHex(name, b, 2);
  const std::string dir = parentOf(path);
  if (dir.empty()) return name;
  if (isSeparator(dir.back())) return dir + name;
  return dir + separator() + name;
}

}  // namespace sys

std::string join(std::string_view dir, std::string_view name) {
  if (dir.empty() && name.empty()) return {};
  if (dir.empty()) return sys::clean(name);
  if (name.empty()) return sys::clean(dir);
  std::string joined(dir);
  joined += sys::separator();
  joined += name;
  return sys::clean(joined);
}

status replaceFile(const std::string& path, std::string_view data) {
  auto pending = prepareReplace(path, 0);
  if (!pending) return std::unexpected(pending.error());
  return pending->commit(data);
}

result<pendingReplace> prepareReplace(const std::string& path, std::size_t reserve) {
  pendingReplace pending;
  if (auto created = pending.create(path); !created) return std::unexpected(created.error());
  // Zeros take up the room now, so a full disk fails here rather than
  // when the data is known.
  static const char zeros[65536] = {};
  for (std::size_t left = reserve; left > 0;) {
    const std::size_t n = std::min(left, sizeof zeros);
    if (auto written = pending.write(std::string_view(zeros, n)); !written)
      return std::unexpected(written.error());
    left -= n;
  }
  pending.reserved_ = reserve;
  return pending;
}

pendingReplace::pendingReplace(pendingReplace&& other) noexcept
    : path_(std::move(other.path_)),
      temp_(std::move(other.temp_)),
      reserved_(other.reserved_),
      handle_(std::exchange(other.handle_, -1)) {}

pendingReplace& pendingReplace::operator=(pendingReplace&& other) noexcept {
  if (this != &other) {
    abandon();
    path_ = std::move(other.path_);
    temp_ = std::move(other.temp_);
    reserved_ = other.reserved_;
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

pendingReplace::~pendingReplace() { abandon(); }

namespace {

// A wait as the user reads it: whole seconds as "70s", else milliseconds.
std::string waitText(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0) return std::to_string(wait.count() / 1000) + "s";
  return std::to_string(wait.count()) + "ms";
}

}  // namespace

fileLock::fileLock(fileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

fileLock& fileLock::operator=(fileLock&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) sys::closeLock(handle_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

fileLock::~fileLock() {
  if (handle_ != -1) sys::closeLock(handle_);
}

result<fileLock> lockFile(const std::string& path, std::chrono::milliseconds wait) {
  auto handle = sys::openLock(path);
  if (!handle) return std::unexpected(handle.error());
  fileLock lock;
  lock.handle_ = *handle;
  // Neither system offers a bounded wait for these locks, so the lock is
  // tried again at growing intervals: a holder keeps it for one exchange
  // with the service at most, and most waits are a save's few milliseconds.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto taken = sys::tryLock(lock.handle_, path);
    if (!taken) return std::unexpected(taken.error());
    if (*taken) return lock;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return fail("lock " + path + ": timed out after " + waitText(wait));
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

status removeLeftoverTemps(const std::string& given, std::int64_t minAgeSeconds) {
  // replaceFile writes beside the file a link leads to.
  const std::string path = sys::linkTarget(given);
  std::string dir = sys::parentOf(path);
  if (dir.empty()) dir = ".";
  const std::string base = sys::baseOf(path);
  const std::int64_t now = sys::now();
  status first;
  for (const auto& entry : sys::listFolder(dir)) {
    if (!entry.IsFile || !sys::isTempNameOf(entry.Name, base)) continue;
    // The file system's clock may run a second ahead of time(): an age of
    // zero means every leftover, whatever its stamp says.
    if (minAgeSeconds > 0 && now - entry.Modified < minAgeSeconds) continue;
    auto removed = removeFile(join(dir, entry.Name));
    if (!removed && first) first = removed;
  }
  return first;
}

}  // namespace tw::files
