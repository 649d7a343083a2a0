// libcurl, loaded when the first transfer needs it. The program does not
// link libcurl: loading it and its dependencies (TLS, Kerberos, LDAP, ...)
// costs several milliseconds that commands which never send a request
// should not pay at start. The header is used for its types only; every
// call goes through the table below.
#pragma once

#include <curl/curl.h>

#include "internal/base/error.h"

namespace kelvrin::client {

struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_share_cleanup) share_cleanup;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

// Loads libcurl on the first call (and runs curl_global_init once); later
// calls give the same table. When the library or one of its functions is
// missing: the error "loading libcurl: ..." (every call, never a crash),
// which Is(ErrCurlUnavailable()) (curl_unavailable.h).
Result<const CurlApi*> Curl();

// Loads the library of that name and resolves the table, without global
// initialisation (Curl() uses "libcurl.so.4"; tests use other names).
Result<CurlApi> LoadCurlApi(const char* library);

}  // namespace kelvrin::client
