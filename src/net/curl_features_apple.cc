// curl_multi_poll on macOS, imported weakly: macOS 11's libcurl (7.64.1)
// lacks it, and a program that imports it strongly does not load there.
// Its address is null where the system's libcurl lacks it.
#include "net/curl_features_system.h"

extern "C" CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extraFds[],
                                     unsigned extraCount, int timeoutMs, int* ret)
    __attribute__((weak_import));

namespace tw::http::libcurl::sys {

bool multiPollLinked() { return &curl_multi_poll != nullptr; }

CURLMcode multiPoll(CURLM* multi, int ms) { return curl_multi_poll(multi, nullptr, 0, ms, nullptr); }

}  // namespace tw::http::libcurl::sys
