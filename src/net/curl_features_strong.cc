#include "net/curl_features_system.h"

namespace tw::http::libcurl::sys {

// The libcurl the program is built with has both functions, and the
// program needs them to load.
bool pollLinked() { return true; }

CURLMcode multiPoll(CURLM* multi, int ms) { return curl_multi_poll(multi, nullptr, 0, ms, nullptr); }

CURLMcode multiWakeup(CURLM* multi) { return curl_multi_wakeup(multi); }

}  // namespace tw::http::libcurl::sys
