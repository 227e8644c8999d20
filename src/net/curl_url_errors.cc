/*
 * Turns a libcurl URL-parser status into fixed English text through one switch, without calling
 * libcurl, so the wording does not depend on the library loaded at run time.
 */
#include "net/curl_url_errors.h"

namespace tw::http::errors {

// Each branch returns a string literal, so the result is never null, stays valid for the whole run
// and must not be freed. No state is touched, so threads may call this at once.
const char* urlText(CURLUcode code) {
  switch (code) {
    // Success has a text too, so a non-empty result does not mean failure; callers test the code
    // itself.
    case CURLUE_OK:
      return "No error";
    case CURLUE_BAD_HANDLE:
      return "An invalid CURLU pointer was passed as argument";
    case CURLUE_BAD_PARTPOINTER:
      return "An invalid 'part' argument was passed as argument";
    case CURLUE_MALFORMED_INPUT:
      return "Malformed input to a URL function";
    case CURLUE_BAD_PORT_NUMBER:
      return "Port number was not a decimal number between 0 and 65535";
    case CURLUE_UNSUPPORTED_SCHEME:
      return "Unsupported URL scheme";
    case CURLUE_URLDECODE:
      return "URL decode error, most likely because of rubbish in the input";
    case CURLUE_OUT_OF_MEMORY:
      return "A memory function failed";
    case CURLUE_USER_NOT_ALLOWED:
      // The grammar is libcurl's own: the test compares each text exactly with curl_url_strerror,
      // so rewording one breaks it.
      return "Credentials was passed in the URL when prohibited";
    case CURLUE_UNKNOWN_PART:
      return "An unknown part ID was passed to a URL API function";
    case CURLUE_NO_SCHEME:
      return "No scheme part in the URL";
    case CURLUE_NO_USER:
      return "No user part in the URL";
    case CURLUE_NO_PASSWORD:
      return "No password part in the URL";
    case CURLUE_NO_OPTIONS:
      return "No options part in the URL";
    case CURLUE_NO_HOST:
      return "No host part in the URL";
    case CURLUE_NO_PORT:
      return "No port part in the URL";
    case CURLUE_NO_QUERY:
      return "No query part in the URL";
    case CURLUE_NO_FRAGMENT:
      return "No fragment part in the URL";
    case CURLUE_NO_ZONEID:
      return "No zoneid part in the URL";
    case CURLUE_BAD_FILE_URL:
      return "Bad file:// URL";
    case CURLUE_BAD_FRAGMENT:
      return "Bad fragment";
    case CURLUE_BAD_HOSTNAME:
      return "Bad hostname";
    case CURLUE_BAD_IPV6:
      return "Bad IPv6 address";
    case CURLUE_BAD_LOGIN:
      return "Bad login part";
    case CURLUE_BAD_PASSWORD:
      return "Bad password";
    case CURLUE_BAD_PATH:
      return "Bad path";
    case CURLUE_BAD_QUERY:
      return "Bad query";
    case CURLUE_BAD_SCHEME:
      return "Bad scheme";
    case CURLUE_BAD_SLASHES:
      return "Unsupported number of slashes following scheme";
    case CURLUE_BAD_USER:
      return "Bad user";
    case CURLUE_LACKS_IDN:
      return "libcurl lacks IDN support";
    // Also takes CURLUE_LAST and integers cast from beyond the enum, such as CURLUE_LAST + 2 in
    // the test. With a default present, compilers' usual switch warning stays silent about an
    // enumerator that has no case.
    default:
      return "CURLUcode unknown";
  }
}

}  // namespace tw::http::errors
