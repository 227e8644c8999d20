// curl_multi_poll on macOS, looked up when the program runs: macOS 11's
// libcurl (7.64.1) lacks it, and a program that imports it does not load
// there. A weak import would do on Apple's linker, but the cross build's
// (zig 0.11) drops the weak mark and imports it strongly, so the program
// does not import it at all.
#include <dlfcn.h>

#include "net/curl_features_system.h"

namespace tw::http::libcurl::sys {
namespace {

using multiPollFunction = CURLMcode (*)(CURLM*, curl_waitfd[], unsigned, int, int*);

// The running libcurl's curl_multi_poll, or null.
multiPollFunction multiPollFound() {
  static const multiPollFunction found =
      reinterpret_cast<multiPollFunction>(dlsym(RTLD_DEFAULT, "curl_multi_poll"));
  return found;
}

}  // namespace

bool multiPollLinked() { return multiPollFound() != nullptr; }

CURLMcode multiPoll(CURLM* multi, int ms) { return multiPollFound()(multi, nullptr, 0, ms, nullptr); }

}  // namespace tw::http::libcurl::sys
