// What the process does for itself first, before it opens any file or
// reads any secret.
#pragma once

namespace tw::process {

// Opens the null device on each of the standard descriptors 0, 1 and 2
// that the process was started without (a shell's ">&-"), so that a file
// the program opens later never takes one of their numbers and receives
// output or trace lines meant for a terminal. Output descriptors get it
// read-only and input write-only, so that using a closed stream still
// fails as it would have ("write /dev/stdout: bad file descriptor").
// Nothing to do on Windows, whose files are not numbered that way.
void openStandardDescriptors();

// Keeps the process's memory, which holds tokens, out of core dumps and
// away from debuggers of the same user: not dumpable on Linux, no core
// file on macOS. Programs the process starts are not affected on Linux.
// Windows writes no core files of its own accord.
void forbidCoreDumps();

}  // namespace tw::process
