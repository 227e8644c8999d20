// How the HTTP client reaches curl_multi_poll and curl_multi_wakeup, which
// libcurl 7.64.1 lacks: curl_features_apple.cc looks them up when the
// program runs (they are absent from macOS 11's libcurl, and the program
// must still load there), curl_features_strong.cc imports them as any other
// function (the Linux and Windows builds bring a newer libcurl). Each
// defines all of it, and nothing else calls either function.
#pragma once

#include <curl/curl.h>

namespace tw::http::libcurl::sys {

// Whether the program has both curl_multi_poll and curl_multi_wakeup.
bool pollLinked();

// curl_multi_poll(multi, nullptr, 0, ms, nullptr); only when pollLinked().
CURLMcode multiPoll(CURLM* multi, int ms);

// curl_multi_wakeup(multi); only when pollLinked().
CURLMcode multiWakeup(CURLM* multi);

}  // namespace tw::http::libcurl::sys
