// What the portable part of the file operations (files.cc) needs from the
// system beneath it. files_posix.cc and files_win32.cc each define all of it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "text/error.h"

namespace tw::files::sys {

// The separator that join puts between elements.
char separator();

// Whether c separates path elements.
bool isSeparator(char c);

// The length of the leading volume name ("C:", "\\host\share") of a path;
// always 0 where the system has none.
std::size_t volumeLength(std::string_view path);

// The shortest path naming the same file by lexical rules only: separators
// collapsed, "." elements dropped, ".." elements removed together with the
// element before them ("/.." is "/"), no final separator. An empty path
// is ".".
std::string clean(std::string_view path);

// One entry of a folder.
struct entry {
  std::string Name;
  std::int64_t Modified = 0;  // Unix seconds
  bool IsFile = false;        // a plain file, not a folder or a link
};

// The entries of dir, "." and ".." left out; empty when dir cannot be read.
std::vector<entry> listFolder(const std::string& dir);

// The current time as Unix seconds.
std::int64_t now();

// The file that path ends at once symbolic links are followed, itself
// when it is no link (or when the links go round in a loop). Windows
// gives path back unchanged.
std::string linkTarget(const std::string& path);

// Opens the lock file at path, creating it empty (mode 0600) when absent;
// the handle, or the system's error.
result<std::intptr_t> openLock(const std::string& path);

// Takes the lock of an open lock file without waiting: true when taken,
// false when another holder keeps it, or the system's error.
result<bool> tryLock(std::intptr_t handle, const std::string& path);

// Closes a lock file's handle, which releases its lock.
void closeLock(std::intptr_t handle);

// Defined once in files.cc for both systems:

// The folder that holds path: path without its last element and the
// separators before it. Empty when path has a single element.
std::string parentOf(std::string_view path);

// A name for a temporary file beside path, unlikely to be taken:
// ".NAME.tmp-" and sixteen hexadecimal digits.
std::string tempNameFor(const std::string& path);

}  // namespace tw::files::sys
