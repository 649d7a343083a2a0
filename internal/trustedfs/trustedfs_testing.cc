#include "internal/trustedfs/trustedfs_testing.h"

#include "internal/trustedfs/errors.h"
#include "internal/trustedfs/side_names.h"
#include "internal/trustedfs/write_target.h"

namespace kelvrin::trustedfs::testing {

Result<std::string> LockFilePath(const std::string& path) {
  const detail::WriteTarget t = detail::TargetOf(path, true);
  // A way that another user can change is not the way to a lock.
  if (t.refused && t.refused.Is(ErrPlantedFile())) return t.refused;
  auto name = FitName(".", t.base, ".lock");
  if (!name.ok()) return name.error();
  return detail::Beside(t, *name);
}

bool IsPlanted(const LinkWalk& w) {
  using U = LinkWalk::Untrusted;
  return w.outcome == LinkWalk::Outcome::kRefused && w.error == EACCES && w.kind != U::kUnseen && w.kind != U::kNone;
}

}  // namespace kelvrin::trustedfs::testing
