#include <sys/stat.h>

#include <string_view>

#include "net/curl_client_system.h"
#include "text/quote.h"

namespace tw::http::sys {

// SSL_CERT_FILE and SSL_CERT_DIR, as OpenSSL's own tools read them: each,
// when set and not empty, replaces the system's bundle or folder; the other
// stays the system's.
trust trustFrom(const os::environment& env) {
  return {env.value("SSL_CERT_FILE"), env.value("SSL_CERT_DIR")};
}

std::string trustProblem(const trust& trust) {
  struct stat st{};
  if (!trust.Bundle.empty() && ::stat(trust.Bundle.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return "SSL_CERT_FILE " + text::quote(trust.Bundle) + " is not a regular file";
  // A list of folders, separated as OpenSSL separates them.
  std::string_view left = trust.Folder;
  while (!left.empty()) {
    const auto end = left.find(':');
    const std::string folder(left.substr(0, end));
    if (!folder.empty() && ::stat(folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
      return "SSL_CERT_DIR " + text::quote(folder) + " is not a directory";
    left = end == std::string_view::npos ? std::string_view() : left.substr(end + 1);
  }
  return "";
}

bool isOSError(long os, int posix, long) { return os == posix; }

}  // namespace tw::http::sys
