#include "internal/trustedfs/read_stdin.h"

#include <unistd.h>

#include <limits>

#include "internal/base/errno_text.h"
#include "internal/base/fd.h"

namespace kelvrin::trustedfs {

Result<std::string> ReadStdin(size_t limit) {
  std::string data;
  // ReadAll stops one byte past its bound: a bound of limit - 1 reads at
  // most `limit` bytes.
  size_t bound = limit == 0 ? std::numeric_limits<size_t>::max() : limit - 1;
  if (int err = base::ReadAll(STDIN_FILENO, &data, bound)) {
    return Error("read /dev/stdin: " + base::ErrnoText(err));
  }
  return data;
}

}  // namespace kelvrin::trustedfs
