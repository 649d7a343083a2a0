/*
 * Loads libcurl at run time and fills a table of its entry points that each transfer calls
 * through. LoadCurlApi opens the library, looks up every symbol and then checks Missing for any
 * lookup that failed. Curl runs that load for libcurl.so.4 and curl_global_init inside one static
 * initialisation, so both happen once per process. A failure is kept and returned on every later
 * call, with ErrCurlUnavailable as its cause.
 */
#include "internal/client/curl_api.h"

#include <string>
#include <type_traits>

#include "internal/base/library.h"
#include "internal/client/curl_unavailable.h"

namespace kelvrin::client {

Result<CurlApi> LoadCurlApi(const char* library) {
  // Never closed: libcurl and its TLS library stay for the process.
  auto lib = base::Library::Open(library, "libcurl");
  if (!lib) return lib.error();
  CurlApi api{};
  lib->Find(api.global_init, "curl_global_init");
  lib->Find(api.easy_init, "curl_easy_init");
  lib->Find(api.easy_setopt, "curl_easy_setopt");
  lib->Find(api.easy_getinfo, "curl_easy_getinfo");
  lib->Find(api.easy_perform, "curl_easy_perform");
  lib->Find(api.easy_cleanup, "curl_easy_cleanup");
  lib->Find(api.easy_strerror, "curl_easy_strerror");
  lib->Find(api.multi_init, "curl_multi_init");
  lib->Find(api.multi_add_handle, "curl_multi_add_handle");
  lib->Find(api.multi_remove_handle, "curl_multi_remove_handle");
  lib->Find(api.multi_perform, "curl_multi_perform");
  lib->Find(api.multi_info_read, "curl_multi_info_read");
  lib->Find(api.multi_poll, "curl_multi_poll");
  lib->Find(api.multi_cleanup, "curl_multi_cleanup");
  lib->Find(api.share_init, "curl_share_init");
  lib->Find(api.share_setopt, "curl_share_setopt");
  lib->Find(api.share_cleanup, "curl_share_cleanup");
  lib->Find(api.slist_append, "curl_slist_append");
  lib->Find(api.slist_free_all, "curl_slist_free_all");
  if (Error missing = lib->Missing()) return missing;
  return api;
}

namespace {

Result<const CurlApi*> LoadAndInit() {
  static Result<CurlApi> api = LoadCurlApi("libcurl.so.4");
  // The cause lets callers test Is(ErrCurlUnavailable()) and tell a missing library apart from a
  // failed request.
  if (!api.ok()) return Error::WithCause(api.error().message(), ErrCurlUnavailable());
  // Runs once only because LoadAndInit is reached solely from the static initialiser in Curl.
  if (CURLcode rc = api->global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return Error::WithCause("loading libcurl: " + std::string(api->easy_strerror(rc)),
                            ErrCurlUnavailable());
  }
  // Points into the function-local static, so the table stays valid for the rest of the process.
  return static_cast<const CurlApi*>(&*api);
}

}  // namespace

Result<const CurlApi*> Curl() {
  // Thread-safe one-time load; a failure is remembered and given again.
  static const Result<const CurlApi*> loaded = LoadAndInit();
  return loaded;
}

}  // namespace kelvrin::client
