/*
 * Fills one process-wide table of libcurl functions on the first call to api() and hands out a
 * pointer to it from then on. TARNWICK_LAZY_CURL picks one of two load functions: the first looks
 * each function up by name in a library opened at run time, the second takes the addresses the
 * linker supplies. Success or failure is remembered, so a failed load is not tried again.
 */
#include "platform/curl_api.h"

#include <mutex>

#if defined(TARNWICK_LAZY_CURL)
#include <dlfcn.h>
#endif

namespace tw::curl {
namespace {

#if defined(TARNWICK_LAZY_CURL)

#if defined(__APPLE__)
const char* const kLibraries[] = {"libcurl.4.dylib", "libcurl.dylib"};
#else
// The versioned name goes first, since the bare one often comes only with development packages.
const char* const kLibraries[] = {"libcurl.so.4", "libcurl.so"};
#endif

// F is deduced from the slot, so the cast takes its type from Api; name must be the function that
// slot was declared from.
template <class F>
bool bind(void* lib, F& slot, const char* name, std::string& error) {
  void* sym = dlsym(lib, name);
  if (!sym) {
    error = std::string("libcurl has no ") + name;
    return false;
  }
  slot = reinterpret_cast<F>(sym);
  return true;
}

bool load(Api& a, std::string& error) {
  void* lib = nullptr;
  for (const char* name : kLibraries) {
    lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (lib) break;
  }
  if (!lib) {
    // dlerror describes the latest failure, so the reason given belongs to the last name tried.
    const char* why = dlerror();
    error = std::string("cannot load libcurl: ") + (why ? why : "not found");
    return false;
  }
  // The library stays loaded for the life of the process.
  return bind(lib, a.global_init, "curl_global_init", error) &&
         bind(lib, a.easy_init, "curl_easy_init", error) &&
         bind(lib, a.easy_cleanup, "curl_easy_cleanup", error) &&
         bind(lib, a.easy_reset, "curl_easy_reset", error) &&
         bind(lib, a.easy_perform, "curl_easy_perform", error) &&
         bind(lib, a.easy_setopt, "curl_easy_setopt", error) &&
         bind(lib, a.easy_getinfo, "curl_easy_getinfo", error) &&
         bind(lib, a.easy_strerror, "curl_easy_strerror", error) &&
         bind(lib, a.free, "curl_free", error) &&
         bind(lib, a.share_init, "curl_share_init", error) &&
         bind(lib, a.share_setopt, "curl_share_setopt", error) &&
         bind(lib, a.share_cleanup, "curl_share_cleanup", error) &&
         bind(lib, a.slist_append, "curl_slist_append", error) &&
         bind(lib, a.slist_free_all, "curl_slist_free_all", error) &&
         bind(lib, a.url, "curl_url", error) &&
         bind(lib, a.url_cleanup, "curl_url_cleanup", error) &&
         bind(lib, a.url_set, "curl_url_set", error) &&
         bind(lib, a.url_get, "curl_url_get", error) &&
         bind(lib, a.url_strerror, "curl_url_strerror", error);
}

#else

bool load(Api& a, std::string&) {
  // Values are matched by position, so this order must follow the members of Api.
  a = Api{curl_global_init, curl_easy_init,   curl_easy_cleanup,  curl_easy_reset,
          curl_easy_perform, curl_easy_setopt, curl_easy_getinfo, curl_easy_strerror,
          curl_free,         curl_share_init,  curl_share_setopt, curl_share_cleanup,
          curl_slist_append, curl_slist_free_all, curl_url,       curl_url_cleanup,
          curl_url_set,      curl_url_get,     curl_url_strerror};
  return true;
}

#endif

}  // namespace

const Api* api(std::string* error) {
  static std::once_flag once;
  static Api table{};
  static bool loaded = false;
  static std::string reason;
  // Threads arriving during the first load wait here until it ends; afterwards the statics are
  // only read, so no lock is needed.
  std::call_once(once, [] { loaded = load(table, reason); });
  if (!loaded && error) *error = reason;
  // A table left half filled by a failed bind is not handed out.
  return loaded ? &table : nullptr;
}

}  // namespace tw::curl
