// `kelvrin search`: full-text search over the local store. The API has no
// search operation, so every search is local; its note and provenance say so.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/command/command.h"
#include "internal/localdata/readpath.h"

namespace kelvrin::cmdcore {
struct rootFlags;
}  // namespace kelvrin::cmdcore

namespace kelvrin::localdata {

std::unique_ptr<command::Command> newSearchCmd(cmdcore::rootFlags& flags);

// Drops results without an identifying field, keeps the first `limit`
// (all when negative), and prints them: JSON with `meta` when --json is set
// or the output is not a terminal, else the note and one stored text a line.
Error outputSearchResults(command::Command& cmd, const cmdcore::rootFlags& flags,
                          const std::vector<std::string>& results, int limit,
                          const Provenance& p);

// True when the stored text has none of the fields that identify an item
// (title, name, identifier, id; the same and slug inside `document`; score).
bool isNilOrEmpty(std::string_view result);

}  // namespace kelvrin::localdata
