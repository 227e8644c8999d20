#include "net/http_system.h"

namespace tw::http::sys {

// SSL_CERT_FILE and SSL_CERT_DIR, as OpenSSL's own tools read them: each,
// when set and not empty, replaces the system's bundle or folder; the other
// stays the system's.
trust trustFrom(const environment& env) {
  return {env.value("SSL_CERT_FILE"), env.value("SSL_CERT_DIR")};
}

bool isOSError(long os, int posix, long) { return os == posix; }

}  // namespace tw::http::sys
