// The parts of the test runner every system shares. runCLI and the tempDir
// constructor live in cli_posix.cc and cli_win32.cc.
#include "support/cli.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace tw::testing {

tempDir::~tempDir() {
  std::error_code ec;
  // Restore write permission where a test removed it, so cleanup works.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

}  // namespace tw::testing
