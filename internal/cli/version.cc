// `kelvrin version`: the build's version, revision and source hash.
#include "internal/buildinfo/buildinfo.h"
#include "internal/cli/root.h"

namespace kelvrin::cli {

std::unique_ptr<command::Command> newVersionCmd() {
  auto cmd = std::make_unique<command::Command>("version");
  cmd->short_help = "Print version";
  cmd->args = command::ArbitraryArgs();
  cmd->run = [](command::Command& c, const std::vector<std::string>&) -> Error {
    namespace bi = buildinfo;
    // The output is "<root name> <version>", followed by " (<revision> src:<hash>)" when set; the
    // source hash is shown only inside the revision's parentheses, so a hash without a revision is
    // never printed.
    std::string line = c.Root()->Name() + " " + std::string(bi::Version());
    if (bi::IsSet(bi::Revision())) {
      line += " (" + std::string(bi::Revision());
      if (bi::IsSet(bi::SourceHash())) line += " src:" + std::string(bi::SourceHash());
      line += ")";
    }
    return c.OutOrStdout().Write(line + "\n");
  };
  return cmd;
}

}  // namespace kelvrin::cli
