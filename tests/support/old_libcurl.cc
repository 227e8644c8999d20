// A stand-in for libcurl 7.64.1 (macOS 11's, the oldest libcurl the program
// supports), made from the machine's newer one: preloaded into the built
// program (LD_PRELOAD), it
//   - reports version 7.64.1 (curl_version_info),
//   - refuses every easy option and information that came later, as 7.64.1
//     does (CURLE_UNKNOWN_OPTION from curl_easy_setopt and
//     curl_easy_getinfo),
//   - ends the program (status 86, a line on standard error) when it calls
//     a function that came later (old_libcurl_missing.cc),
// by the list scripts/macos/libcurl-since.txt, from which
// tests/support/old_libcurl.cmake generates the lists included here.
// OLD_LIBCURL_REFUSE names one more option to refuse ("CURLOPT_PROTOCOLS"),
// so that a test can show which way the program took.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct named {
  long Value;
  const char* Name;
};

#define TW_NAMED(name) {static_cast<long>(name), #name},
// Generated: TW_NEWER_OPTIONS and TW_NEWER_INFOS.
#include "old_libcurl_newer.h"

const named kNewerOptions[] = {TW_NEWER_OPTIONS(TW_NAMED)};
const named kNewerInfos[] = {TW_NEWER_INFOS(TW_NAMED)};
// Every easy option, for OLD_LIBCURL_REFUSE.
const named kOptions[] = {TW_ALL_OPTIONS(TW_NAMED)};

template <std::size_t N>
bool listed(const named (&list)[N], long value) {
  for (const auto& n : list)
    if (n.Value == value) return true;
  return false;
}

bool refusedByName(long option) {
  const char* name = std::getenv("OLD_LIBCURL_REFUSE");
  if (!name) return false;
  for (const auto& n : kOptions)
    if (n.Value == option && std::strcmp(n.Name, name) == 0) return true;
  return false;
}

template <class Fn>
Fn next(const char* name) {
  void* found = dlsym(RTLD_NEXT, name);
  if (!found) {
    std::fprintf(stderr, "old libcurl: no %s beneath\n", name);
    std::_Exit(86);
  }
  return reinterpret_cast<Fn>(found);
}

}  // namespace

extern "C" {

CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  using setopt = CURLcode (*)(CURL*, CURLoption, ...);
  static const setopt real = next<setopt>("curl_easy_setopt");
  if (listed(kNewerOptions, option) || refusedByName(option)) return CURLE_UNKNOWN_OPTION;
  // The value's type follows from the option's number, as in libcurl.
  va_list args;
  va_start(args, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = real(h, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = real(h, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = real(h, option, va_arg(args, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = real(h, option, va_arg(args, curl_off_t));
  } else {
    rc = real(h, option, va_arg(args, void*));
  }
  va_end(args);
  return rc;
}

CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  using getinfo = CURLcode (*)(CURL*, CURLINFO, ...);
  static const getinfo real = next<getinfo>("curl_easy_getinfo");
  if (listed(kNewerInfos, info)) return CURLE_UNKNOWN_OPTION;
  va_list args;
  va_start(args, info);
  CURLcode rc = real(h, info, va_arg(args, void*));
  va_end(args);
  return rc;
}

curl_version_info_data* curl_version_info(CURLversion age) {
  using versionInfo = curl_version_info_data* (*)(CURLversion);
  static curl_version_info_data* const old = [] {
    static curl_version_info_data data = *next<versionInfo>("curl_version_info")(CURLVERSION_NOW);
    data.version = "7.64.1";
    data.version_num = 0x074001;
    return &data;
  }();
  (void)age;
  return old;
}

}  // extern "C"
