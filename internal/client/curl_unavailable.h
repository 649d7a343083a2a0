// The one error every libcurl failure to load carries, so that callers can
// tell "no libcurl on this machine" from a failed request. The loader
// (curl_api.h) wraps it; the transport (http.h) returns it unsent.
#pragma once

#include "internal/base/error.h"

namespace kelvrin::client {

// Is(ErrCurlUnavailable()) holds for "loading libcurl: ..." errors.
const Error& ErrCurlUnavailable();

}  // namespace kelvrin::client
