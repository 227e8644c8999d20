#include "net/curl_features_system.h"

namespace tw::http::libcurl::sys {

// The libcurl the program is built with has curl_multi_poll, and the
// program needs it to load.
bool multiPollLinked() { return true; }

CURLMcode multiPoll(CURLM* multi, int ms) { return curl_multi_poll(multi, nullptr, 0, ms, nullptr); }

}  // namespace tw::http::libcurl::sys
