// What the libcurl the program runs with offers beyond 7.64.1, the oldest
// it supports (macOS 11's), and the older ways the HTTP client takes where
// it lacks them. The version is asked when the program runs
// (curl_version_info), so that one program serves old and new systems.
#pragma once

#include <curl/curl.h>

namespace tw::http::libcurl {

// What a libcurl offers beyond 7.64.1.
struct features {
  bool ProtocolsStr = false;  // CURLOPT_PROTOCOLS_STR (7.85.0)
  bool MultiPoll = false;     // curl_multi_poll (7.66.0)
  bool MultiWakeup = false;   // curl_multi_wakeup (7.68.0)
};

// The features of libcurl version (curl_version_info's version_num,
// 0xXXYYZZ); pollLinked tells whether the program has curl_multi_poll and
// curl_multi_wakeup at all (on macOS they are looked up when the program
// runs, and absent from older systems).
features featuresOf(unsigned version, bool pollLinked);

// The features of the running libcurl, asked once.
const features& running();

// Limits handle h to http and https: CURLOPT_PROTOCOLS_STR where f has it,
// the older CURLOPT_PROTOCOLS bit mask otherwise. Returns libcurl's result
// and sets option to the name of the option set.
CURLcode limitProtocols(CURL* h, const features& f, const char*& option);

// Waits at most ms milliseconds for activity on the transfers of multi (or
// for its next timer), as curl_multi_poll does; where f lacks it, with
// curl_multi_wait, which returns at once when no transfer has a socket to
// wait on (a host name being resolved, say), so the wait for libcurl's next
// timer is made here.
CURLMcode wait(CURLM* multi, int ms, const features& f);

}  // namespace tw::http::libcurl
