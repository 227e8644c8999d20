// What went wrong in parsing or changing a URL with libcurl's URL functions,
// worded as libcurl 7.88 words it (curl_url_strerror, which libcurl 7.64.1
// lacks): the same message whichever libcurl the program runs with.
#pragma once

#include <curl/curl.h>

namespace tw::http::errors {

// libcurl's text for code: "Malformed input to a URL function", and
// "CURLUcode unknown" for a code it does not know.
const char* urlText(CURLUcode code);

}  // namespace tw::http::errors
