// curl_multi_poll and curl_multi_wakeup on macOS, looked up when the
// program runs: macOS 11's libcurl (7.64.1) lacks both, and a program that
// imports them does not load there. A weak import would do on Apple's
// linker, but the cross build's (zig 0.11) drops the weak mark and imports
// them strongly, so the program does not import them at all.
#include <dlfcn.h>

#include "net/curl_features_system.h"

namespace tw::http::libcurl::sys {
namespace {

using multiPollFunction = CURLMcode (*)(CURLM*, curl_waitfd[], unsigned, int, int*);
using multiWakeupFunction = CURLMcode (*)(CURLM*);

// The running libcurl's functions, or null.
multiPollFunction multiPollFound() {
  static const multiPollFunction found =
      reinterpret_cast<multiPollFunction>(dlsym(RTLD_DEFAULT, "curl_multi_poll"));
  return found;
}
multiWakeupFunction multiWakeupFound() {
  static const multiWakeupFunction found =
      reinterpret_cast<multiWakeupFunction>(dlsym(RTLD_DEFAULT, "curl_multi_wakeup"));
  return found;
}

}  // namespace

bool pollLinked() { return multiPollFound() != nullptr && multiWakeupFound() != nullptr; }

CURLMcode multiPoll(CURLM* multi, int ms) { return multiPollFound()(multi, nullptr, 0, ms, nullptr); }

CURLMcode multiWakeup(CURLM* multi) { return multiWakeupFound()(multi); }

}  // namespace tw::http::libcurl::sys
