// What the portable part of the HTTP client (http.cc, http_errors.cc) needs
// from the system beneath it. http_posix.cc and http_win32.cc each define
// all of it.
#pragma once

#include <string>

#include "os/env.h"

namespace tw::http::sys {

// The certificates TLS peers (the origin, and a proxy reached over https)
// are verified against: a bundle file and a folder of certificates, each
// replacing the TLS library's default when not empty, or the system's own
// certificate store.
struct trust {
  std::string Bundle;        // SSL_CERT_FILE
  std::string Folder;        // SSL_CERT_DIR
  bool SystemStore = false;  // the store the rest of the system trusts
};

// The trust the environment asks for.
trust trustFrom(const environment& env);

// Whether os, the system's error number that libcurl reports for a failed
// connection, is the POSIX error posix or, on Windows, the Winsock error
// windows (10061 for a refused connection).
bool isOSError(long os, int posix, long windows);

}  // namespace tw::http::sys
