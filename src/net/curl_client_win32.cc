#include "net/curl_client_system.h"

namespace tw::http::sys {

// The certificates of the Windows store, as the rest of the system trusts
// (company authorities included); SSL_CERT_FILE and SSL_CERT_DIR are not
// read.
trust trustFrom(const os::environment&) {
  trust trust;
  trust.SystemStore = true;
  return trust;
}

// The system store has no files to check.
std::string trustProblem(const trust&) { return ""; }

// libcurl reports Winsock's numbers for sockets; the POSIX one counts too.
bool isOSError(long os, int posix, long windows) { return os == windows || os == posix; }

}  // namespace tw::http::sys
