// libcurl opened the first time kest makes an HTTP request, not at every start: libcurl and the
// libraries it needs (TLS, Kerberos, LDAP, SSH, IDN, ...) are some thirty shared objects, whose
// loading and relocation cost a command that never leaves this computer about as much as the rest
// of kest's start together.
//
// This file is part of the kest program only (not its library, which the tests link with libcurl
// itself). It defines the libcurl functions the program calls; the program is linked with
// --as-needed, so libcurl is not among its shared objects, and the first call that needs libcurl
// opens it and forwards to it. curl_global_init is kept for then. Without libcurl every call
// fails as libcurl itself fails on a handle it could not make, and curl_easy_strerror says why.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>
#include <string>

namespace {

constexpr char kCurlLibrary[] = "libcurl.so.4";

struct Curl {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  CURLSH* (*share_init)();
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
  CURLSHcode (*share_cleanup)(CURLSH*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

long global_flags = CURL_GLOBAL_DEFAULT;
std::once_flag once;
Curl functions;
const Curl* loaded = nullptr;
std::string failure;

template <class F>
bool find(void* handle, const char* name, F& slot) {
  slot = reinterpret_cast<F>(::dlsym(handle, name));
  return slot != nullptr;
}

const Curl* curl() {
  std::call_once(once, [] {
    void* handle = ::dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      failure = std::string(kCurlLibrary) + " could not be loaded: " + (why ? why : "");
      return;
    }
    Curl& c = functions;
    bool found = find(handle, "curl_global_init", c.global_init) &&
                 find(handle, "curl_easy_init", c.easy_init) &&
                 find(handle, "curl_easy_setopt", c.easy_setopt) &&
                 find(handle, "curl_easy_perform", c.easy_perform) &&
                 find(handle, "curl_easy_cleanup", c.easy_cleanup) &&
                 find(handle, "curl_easy_reset", c.easy_reset) &&
                 find(handle, "curl_easy_strerror", c.easy_strerror) &&
                 find(handle, "curl_share_init", c.share_init) &&
                 find(handle, "curl_share_setopt", c.share_setopt) &&
                 find(handle, "curl_share_cleanup", c.share_cleanup) &&
                 find(handle, "curl_slist_append", c.slist_append) &&
                 find(handle, "curl_slist_free_all", c.slist_free_all);
    if (!found) {
      failure = std::string(kCurlLibrary) + " lacks a function kest calls";
    } else if (c.global_init(global_flags) != CURLE_OK) {
      failure = std::string(kCurlLibrary) + " did not initialise";
    } else {
      loaded = &functions;
    }
  });
  return loaded;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  global_flags = flags;
  return CURLE_OK;
}

CURL* curl_easy_init() {
  const Curl* c = curl();
  return c != nullptr ? c->easy_init() : nullptr;
}

// An option's one argument has the type its number says (curl.h's CURLOPTTYPE_ ranges).
CURLcode curl_easy_setopt(CURL* easy, CURLoption option, ...) {
  if (easy == nullptr) return CURLE_BAD_FUNCTION_ARGUMENT;
  const Curl* c = curl();
  std::va_list arguments;
  va_start(arguments, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = c->easy_setopt(easy, option, va_arg(arguments, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    rc = c->easy_setopt(easy, option, va_arg(arguments, curl_off_t));
  } else {
    rc = c->easy_setopt(easy, option, va_arg(arguments, void*));
  }
  va_end(arguments);
  return rc;
}

CURLcode curl_easy_perform(CURL* easy) {
  if (easy == nullptr) return CURLE_FAILED_INIT;
  return curl()->easy_perform(easy);
}

void curl_easy_cleanup(CURL* easy) {
  if (easy != nullptr) curl()->easy_cleanup(easy);
}

void curl_easy_reset(CURL* easy) {
  if (easy != nullptr) curl()->easy_reset(easy);
}

const char* curl_easy_strerror(CURLcode code) {
  const Curl* c = curl();
  return c != nullptr ? c->easy_strerror(code) : failure.c_str();
}

CURLSH* curl_share_init() {
  const Curl* c = curl();
  return c != nullptr ? c->share_init() : nullptr;
}

CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  if (share == nullptr) return CURLSHE_INVALID;
  std::va_list arguments;
  va_start(arguments, option);
  CURLSHcode rc;
  if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE) {
    rc = curl()->share_setopt(share, option, va_arg(arguments, int));
  } else {
    rc = curl()->share_setopt(share, option, va_arg(arguments, void*));
  }
  va_end(arguments);
  return rc;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
  if (share == nullptr) return CURLSHE_INVALID;
  return curl()->share_cleanup(share);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  const Curl* c = curl();
  return c != nullptr ? c->slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (list != nullptr) curl()->slist_free_all(list);
}

}  // extern "C"
