#include "net/curl_url_errors.h"

#include <gtest/gtest.h>

#include <string>

namespace tw::http::errors {
namespace {

// The macOS test program must load on macOS 11, whose libcurl lacks
// curl_url_strerror: the comparison runs on the other systems, whose
// libcurl is the one the table was taken from.
#if !defined(__APPLE__)
TEST(HttpURLErrors, WordedAsLibcurlWordsThem) {
  // Every code this libcurl knows, and the first ones it does not.
  for (int code = CURLUE_OK; code <= CURLUE_LAST + 2; ++code) {
    SCOPED_TRACE(code);
    EXPECT_EQ(std::string(urlText(static_cast<CURLUcode>(code))),
              curl_url_strerror(static_cast<CURLUcode>(code)));
  }
}
#endif

}  // namespace
}  // namespace tw::http::errors
