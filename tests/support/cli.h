// Runs the built tarnwick binary the way a user would and captures what it
// writes and its exit status.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tw::testing {

struct CliResult {
  int status = -1;
  std::string out;
  std::string err;
};

struct CliOptions {
  // The whole environment of the child; nothing is inherited except PATH.
  std::map<std::string, std::string> env;
  // Working directory; empty keeps the test's own.
  std::string cwd;
};

// Runs the binary with args and waits for it to end.
CliResult runCli(const std::vector<std::string>& args, const CliOptions& options = {});

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() joined with name.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Reads a whole file, or returns nullopt-like empty string with ok=false.
bool readFile(const std::string& path, std::string& out);
void writeFile(const std::string& path, const std::string& data);

}  // namespace tw::testing
