// What the portable part of the HTTP client (curl_client.cc, curl_errors.cc) needs
// from the system beneath it. curl_client_posix.cc and curl_client_win32.cc each define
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
trust trustFrom(const os::environment& env);

// Why trust cannot serve, when its bundle is there but not a regular file
// or a folder of its list is there but not a folder ("SSL_CERT_FILE %q is
// not a regular file"): the TLS library would wait for ever to read a
// FIFO. Empty when nothing is wrong that way; a missing one is left to the
// TLS library to report.
std::string trustProblem(const trust& trust);

// Whether os, the system's error number that libcurl reports for a failed
// connection, is the POSIX error posix or, on Windows, the Winsock error
// windows (10061 for a refused connection).
bool isOSError(long os, int posix, long windows);

}  // namespace tw::http::sys
