// How the HTTP client (curl_client.cc) words what went wrong: libcurl's texts made
// to read like the program's own messages, and the short description of a
// failed transfer.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

namespace tw::http::errors {

// The reason given when the reply's body stops arriving in time.
inline constexpr const char* kReadTimeout = "timeout exceeded while reading body";

// Makes an errbuf or library text read like our own messages: lower case,
// no final full stop or line feed.
std::string tidy(std::string_view text);

// The reason an option could not be set on a handle: "http client: option
// CURLOPT_X not supported by libcurl", or libcurl's own text.
std::string optionFailure(const char* option, CURLcode rc);

// The short description of a failed transfer on handle h: errbuf is its
// error buffer, headDone whether the final reply's head had arrived, host
// the origin's host and proxy the proxy URL handed to libcurl (empty for a
// direct connection). The proxy's user information never shows: libcurl's
// text is read with trace::maskPasswordIn, and a host that libcurl names
// as the proxy's but that is neither the origin's nor the one after the
// proxy URL's last "@" (libcurl splits some URLs elsewhere) shows as "***".
std::string describe(CURLcode rc, CURL* h, const char* errbuf, bool headDone,
                     const std::string& host, std::string_view proxy);

}  // namespace tw::http::errors
