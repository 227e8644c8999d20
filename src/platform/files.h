// The file operations the program needs, with the system's failures worded
// as "op PATH: reason" (for example "open /x/y: no such file or directory").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/env.h"
#include "platform/error.h"

namespace tw::files {

// The per-user configuration folder: %AppData% on Windows ("%AppData% is not
// defined" when unset or empty), $XDG_CONFIG_HOME when set and absolute or
// else $HOME/.config on Linux, $HOME/Library/Application Support on macOS.
Result<std::string> userConfigDir(const Environment& env);

// Joins path elements with the platform's separator and normalises the
// result (repeated separators collapsed, "." and ".." resolved).
std::string join(std::string_view dir, std::string_view name);

// The absolute, normalised form of path, resolved against the current
// directory.
std::string absolute(std::string_view path);

// The most that readFile reads unless told otherwise: 8 MiB, so that any
// credentials record the program writes reads back (a token reply may be
// 1 MiB, and escaping can make each character six bytes).
inline constexpr std::size_t kMaxReadBytes = std::size_t{8} << 20;

// Reads a whole regular file of at most maxBytes bytes. The file is opened
// without waiting (a FIFO or a device never blocks) and checked once open:
// a folder, FIFO, device or larger file fails. A missing file fails with
// ErrorKind::NotFound.
Result<std::string> readFile(const std::string& path, std::size_t maxBytes = kMaxReadBytes);

// Creates dir and any missing parents with the given mode; an existing
// folder is no error.
Status makeDirs(const std::string& dir, unsigned mode);

// Replaces the file at path with data as one step: the data goes to a new
// file beside it (mode 0600), is flushed to disk, and is then renamed over
// path. On failure the previous file is left as it was. Where path is a
// symbolic link (POSIX), the file it leads to is replaced and the link kept.
Status replaceFile(const std::string& path, std::string_view data);

// Deletes the temporary files that replaceFile leaves beside path when the
// process is killed before renaming one: files named ".NAME.tmp-" and
// sixteen hexadecimal digits, last modified at least minAgeSeconds ago (a
// younger one may belong to a save still running in another process).
// Every such file is tried; the first failure is returned.
Status removeLeftoverTemps(const std::string& path, std::int64_t minAgeSeconds);

// A file opened by createNew.
class NewFile {
 public:
  NewFile() = default;
  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&& other) noexcept;
  ~NewFile();
  // Writes all of data.
  Status write(std::string_view data);
  // Closes the file; later calls do nothing.
  Status close();

 private:
  friend Result<NewFile> createNew(const std::string& path, unsigned mode);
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
Result<NewFile> createNew(const std::string& path, unsigned mode);

// Deletes a file, clearing a read-only mark first where the system has one.
// A missing file or folder is success.
Status removeFile(const std::string& path);

}  // namespace tw::files
