// Runs the built tarnwick binary the way a user would and captures what it
// writes and its exit status.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tw::testing {

struct cliResult {
  int Status = -1;
  std::string Out;
  std::string Err;
};

struct cliOptions {
  // The whole environment of the child; nothing is inherited except PATH
  // (on Windows also SystemRoot, windir, SystemDrive, TEMP and TMP, which
  // the system's own libraries need). Not AppData: a test that wants a
  // configuration folder names one.
  std::map<std::string, std::string> Env;
  // Working directory; empty keeps the test's own.
  std::string Cwd;
  // Standard output is a pipe whose reader has gone before the program
  // writes (POSIX only; out stays empty).
  bool ReaderGone = false;
  // Started with standard output and error closed, as by a shell's
  // ">&- 2>&-" (POSIX only; out and err stay empty).
  bool StreamsClosed = false;
  // Standard output is a pipe that is not read until the program ends
  // (POSIX only): once the program has filled it, it blocks writing, and
  // only then is Started called. A program still running 30 s later is
  // killed (status 137).
  bool OutputStalls = false;
  // Called on the calling thread with the program's process id once it has
  // started, before its output is read (POSIX only), e.g. to signal it.
  std::function<void(long pid)> Started = nullptr;
};

// Runs the binary with args and waits for it to end. On Windows the binary
// is tarnwick.exe beside the running test program, started with
// CreateProcessW; each argument is quoted so that the child's command-line
// splitting gives it back unchanged.
cliResult runCLI(const std::vector<std::string>& args, const cliOptions& options = {});

// A fresh folder under the system's temporary folder (GetTempPathW on
// Windows, so the path is one the program understands), removed with its
// contents when the object goes away.
class tempDir {
 public:
  tempDir();
  ~tempDir();
  tempDir(const tempDir&) = delete;
  tempDir& operator=(const tempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() joined with name.
#ifdef _WIN32
  std::string operator/(const std::string& name) const { return path_ + "\\" + name; }
#else
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
#endif

 private:
  std::string path_;
};

// Reads a whole file, or returns nullopt-like empty string with ok=false.
bool readFile(const std::string& path, std::string& out);
void writeFile(const std::string& path, const std::string& data);

}  // namespace tw::testing
