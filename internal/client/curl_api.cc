#include "internal/client/curl_api.h"

#include <dlfcn.h>

#include <string>
#include <type_traits>

#include "internal/client/http.h"

namespace kelvrin::client {

Result<CurlApi> LoadCurlApi(const char* library) {
  // Never closed: libcurl and its TLS library stay for the process.
  void* lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    return Error(std::string("loading libcurl: ") + (why ? why : library));
  }
  CurlApi api{};
  std::string missing;
  auto resolve = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
    if (fn == nullptr && missing.empty()) missing = name;
  };
  resolve(api.global_init, "curl_global_init");
  resolve(api.easy_init, "curl_easy_init");
  resolve(api.easy_setopt, "curl_easy_setopt");
  resolve(api.easy_getinfo, "curl_easy_getinfo");
  resolve(api.easy_perform, "curl_easy_perform");
  resolve(api.easy_cleanup, "curl_easy_cleanup");
  resolve(api.easy_strerror, "curl_easy_strerror");
  resolve(api.multi_init, "curl_multi_init");
  resolve(api.multi_add_handle, "curl_multi_add_handle");
  resolve(api.multi_remove_handle, "curl_multi_remove_handle");
  resolve(api.multi_perform, "curl_multi_perform");
  resolve(api.multi_info_read, "curl_multi_info_read");
  resolve(api.multi_poll, "curl_multi_poll");
  resolve(api.multi_cleanup, "curl_multi_cleanup");
  resolve(api.share_init, "curl_share_init");
  resolve(api.share_setopt, "curl_share_setopt");
  resolve(api.share_cleanup, "curl_share_cleanup");
  resolve(api.slist_append, "curl_slist_append");
  resolve(api.slist_free_all, "curl_slist_free_all");
  if (!missing.empty()) {
    return Error("loading libcurl: " + std::string(library) + " has no " + missing);
  }
  return api;
}

const Error& ErrCurlUnavailable() {
  static const Error err = Error::Sentinel("libcurl is unavailable");
  return err;
}

namespace {

Result<const CurlApi*> LoadAndInit() {
  static Result<CurlApi> api = LoadCurlApi("libcurl.so.4");
  if (!api.ok()) return Error::WithCause(api.error().message(), ErrCurlUnavailable());
  if (CURLcode rc = api->global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return Error::WithCause("loading libcurl: " + std::string(api->easy_strerror(rc)),
                            ErrCurlUnavailable());
  }
  return static_cast<const CurlApi*>(&*api);
}

}  // namespace

Result<const CurlApi*> Curl() {
  // Thread-safe one-time load; a failure is remembered and given again.
  static const Result<const CurlApi*> loaded = LoadAndInit();
  return loaded;
}

}  // namespace kelvrin::client
