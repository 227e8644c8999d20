#include "net/curl_features.h"

#include <chrono>
#include <thread>

#include "net/curl_features_system.h"

// Headers older than 7.87.0 neither mark CURLOPT_PROTOCOLS deprecated nor
// offer this.
#ifndef CURL_IGNORE_DEPRECATION
#define CURL_IGNORE_DEPRECATION(statements) statements
#endif

namespace tw::http::libcurl {
namespace {

// The versions that brought what features holds.
constexpr unsigned kProtocolsStr = 0x075500;  // 7.85.0
constexpr unsigned kMultiPoll = 0x074200;     // 7.66.0
constexpr unsigned kMultiWakeup = 0x074400;   // 7.68.0

}  // namespace

features featuresOf(unsigned version, bool pollLinked) {
  return {version >= kProtocolsStr, pollLinked && version >= kMultiPoll,
          pollLinked && version >= kMultiWakeup};
}

const features& running() {
  static const features f = featuresOf(curl_version_info(CURLVERSION_NOW)->version_num,
                                       sys::pollLinked());
  return f;
}

CURLcode limitProtocols(CURL* h, const features& f, const char*& option) {
  if (f.ProtocolsStr) {
    option = "CURLOPT_PROTOCOLS_STR";
    return curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  }
  // The bit mask that CURLOPT_PROTOCOLS_STR replaced, and that libcurl
  // still takes: the only way older ones have.
  option = "CURLOPT_PROTOCOLS";
  CURLcode rc = CURLE_OK;
  CURL_IGNORE_DEPRECATION(
      rc = curl_easy_setopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));)
  return rc;
}

CURLMcode wait(CURLM* multi, int ms, const features& f) {
  if (f.MultiPoll) return sys::multiPoll(multi, ms);
  // Whether any transfer has a socket to wait on; curl_multi_fdset leaves
  // maxFd at -1 when none has.
  fd_set readSet, writeSet, exceptSet;
  FD_ZERO(&readSet);
  FD_ZERO(&writeSet);
  FD_ZERO(&exceptSet);
  int maxFd = -1;
  if (CURLMcode mc = curl_multi_fdset(multi, &readSet, &writeSet, &exceptSet, &maxFd); mc != CURLM_OK)
    return mc;
  if (maxFd >= 0) return curl_multi_wait(multi, nullptr, 0, ms, nullptr);
  // Nothing to wait on: sleep until libcurl's next timer (-1: none), as
  // curl_multi_poll does, at most ms.
  long next = -1;
  if (CURLMcode mc = curl_multi_timeout(multi, &next); mc != CURLM_OK) return mc;
  if (next < 0 || next > ms) next = ms;
  if (next > 0) std::this_thread::sleep_for(std::chrono::milliseconds(next));
  return CURLM_OK;
}

}  // namespace tw::http::libcurl
