// The file operations the program needs, with the system's failures worded
// as "op PATH: reason" (for example "open /x/y: no such file or directory").
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "os/env.h"
#include "text/error.h"

namespace tw::files {

// The per-user configuration folder: %AppData% on Windows ("%AppData% is not
// defined" when unset or empty), $XDG_CONFIG_HOME when set and absolute or
// else $HOME/.config on Linux, $HOME/Library/Application Support on macOS.
result<std::string> userConfigDir(const os::environment& env);

// Joins path elements with the platform's separator and normalises the
// result (repeated separators collapsed, "." and ".." resolved).
std::string join(std::string_view dir, std::string_view name);

// The absolute, normalised form of path, resolved against the current
// directory.
std::string absolute(std::string_view path);

// The most that readFile reads unless told otherwise: 8 MiB. Callers that
// read back files of their own making pass the bound of what they write.
inline constexpr std::size_t kMaxReadBytes = std::size_t{8} << 20;

// Reads a whole regular file of at most maxBytes bytes. The file is opened
// without waiting (a FIFO or a device never blocks) and checked once open:
// a folder, FIFO, device or larger file fails. A missing file (or folder
// on the way to it) fails with errorKind::NotFound, as every operation here
// does.
result<std::string> readFile(const std::string& path, std::size_t maxBytes = kMaxReadBytes);

// Creates dir and any missing parents with the given mode; an existing
// folder is no error.
status makeDirs(const std::string& dir, unsigned mode);

// Replaces the file at path with data as one step: the data goes to a new
// file beside it (mode 0600), is flushed to disk, and is then renamed over
// path. On failure the previous file is left as it was. Where path is a
// symbolic link (POSIX), the file it leads to is replaced and the link kept.
// The same as prepareReplace(path, 0) and then commit(data).
status replaceFile(const std::string& path, std::string_view data);

// The longest that committing a replacement keeps trying to rename its
// file over the old one while another program holds the old one open,
// which Windows refuses: a reader that does not share deletion, or a virus
// scanner or backup tool looking at the file for a moment. The pauses
// between tries start at 10 ms and double up to 250 ms each.
inline constexpr std::chrono::milliseconds kReplaceWait{5000};

// How a replacement waits for a file that another program holds open.
struct replaceWait {
  // The pauses between tries add up to at most this; zero tries once.
  std::chrono::milliseconds Limit = kReplaceWait;
  // Makes one pause of the given length; empty sleeps. Tests pass their
  // own, which may let go of the file instead of waiting.
  std::function<void(std::chrono::milliseconds)> Pause;
};

// A replacement of a file made ready before its content is known: the
// temporary file beside the file exists and holds the room reserved, so an
// unwritable folder or a full disk shows before the caller does anything
// it cannot undo. Dropped without a commit, it deletes its temporary file.
class pendingReplace {
 public:
  pendingReplace() = default;
  pendingReplace(pendingReplace&& other) noexcept;
  pendingReplace& operator=(pendingReplace&& other) noexcept;
  ~pendingReplace();

  // Writes data over the reserved room, flushes it to disk and renames it
  // over the file. Meanwhile the signals that end a process from a
  // terminal (SIGINT, SIGTERM, SIGHUP; Ctrl-C, Ctrl-Break and closing the
  // console on Windows) are held off and take effect once the file is in
  // place or deleted, so none leaves the temporary file behind. On failure
  // the temporary file is deleted and the previous file left as it was.
  // Where the system refuses the rename because another program holds the
  // file open (Windows), it is tried again as wait allows; when it still
  // fails, the error is the last try's. A second call fails.
  status commit(std::string_view data, const replaceWait& wait = {});

 private:
  friend result<pendingReplace> prepareReplace(const std::string& path, std::size_t reserve);
  // Creates the temporary file for path.
  status create(const std::string& path);
  // Writes all of data at the temporary file's position.
  status write(std::string_view data);
  // Closes and deletes the temporary file, if it is still there.
  void abandon();

  std::string path_;  // the file to replace, links followed
  std::string temp_;
  std::size_t reserved_ = 0;
  std::intptr_t handle_ = -1;  // a descriptor or a HANDLE; -1 when none
};

// Creates the temporary file of a replacement of path (mode 0600, a name
// that removeLeftoverTemps knows) and fills reserve bytes of it with zeros.
result<pendingReplace> prepareReplace(const std::string& path, std::size_t reserve);

// Deletes the temporary files that replaceFile leaves beside path when the
// process is killed before renaming one: files named ".NAME.tmp-" and
// sixteen hexadecimal digits, last modified at least minAgeSeconds ago (a
// younger one may belong to a save still running in another process).
// Every such file is tried; the first failure is returned.
status removeLeftoverTemps(const std::string& path, std::int64_t minAgeSeconds);

// A file opened by createNew.
class newFile {
 public:
  newFile() = default;
  newFile(newFile&& other) noexcept;
  newFile& operator=(newFile&& other) noexcept;
  ~newFile();
  // Writes all of data.
  status write(std::string_view data);
  // Closes the file; later calls do nothing.
  status close();

 private:
  friend result<newFile> createNew(const std::string& path, unsigned mode);
  std::string path_;
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

// Creates a file that must not exist yet, opened for writing only. An
// existing path of any kind, a link included, is never followed, truncated
// or replaced.
result<newFile> createNew(const std::string& path, unsigned mode);

// An exclusive advisory lock on a file (flock on POSIX, LockFileEx on
// Windows), held until the object is destroyed or assigned over. The system
// releases it when the process ends, however it ends.
class fileLock {
 public:
  fileLock() = default;
  fileLock(fileLock&& other) noexcept;
  fileLock& operator=(fileLock&& other) noexcept;
  ~fileLock();

 private:
  friend result<fileLock> lockFile(const std::string& path, std::chrono::milliseconds wait);
  std::intptr_t handle_ = -1;
};

// Opens the file at path, creating it empty (mode 0600) when absent, and
// takes its lock, trying again while another holder keeps it until wait
// has passed: then "lock PATH: timed out after 70s". A wait of zero tries
// once. The file is left in place: deleting it while others wait would let
// two holders lock two different files.
result<fileLock> lockFile(const std::string& path, std::chrono::milliseconds wait);

// Deletes a file, clearing a read-only mark first where the system has one.
// A missing file or folder is success.
status removeFile(const std::string& path);

}  // namespace tw::files
