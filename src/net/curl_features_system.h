// How curl_features.cc reaches curl_multi_poll, which libcurl 7.64.1 lacks:
// curl_features_apple.cc looks it up when the program runs (it is absent
// from macOS 11's libcurl, and the program must still load there),
// curl_features_strong.cc imports it as any other function (the Linux and
// Windows builds bring a newer libcurl). Each defines all of it, and
// nothing else calls curl_multi_poll.
#pragma once

#include <curl/curl.h>

namespace tw::http::libcurl::sys {

// Whether the program has curl_multi_poll.
bool multiPollLinked();

// curl_multi_poll(multi, nullptr, 0, ms, nullptr); only when
// multiPollLinked().
CURLMcode multiPoll(CURLM* multi, int ms);

}  // namespace tw::http::libcurl::sys
