/*
 * Holds the one process-wide sentinel that libcurl load failures carry.
 */
#include "internal/client/curl_unavailable.h"

namespace kelvrin::client {

const Error& ErrCurlUnavailable() {
  static const Error err = Error::Sentinel("libcurl is unavailable");
  return err;
}

}  // namespace kelvrin::client
