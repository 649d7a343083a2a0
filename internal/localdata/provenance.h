// The two ways a read says where its answer came from: a note for a person
// on the error stream, and a `meta` object beside the `results` of JSON
// output.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/command/command.h"
#include "internal/command/writer.h"
#include "internal/localdata/readpath.h"

namespace kelvrin::localdata {

// "N results (live)" or "[API unreachable. ]N results (cached, synced AGE)"
// on the command's error stream, only when its output is a terminal and the
// answer is not a dry run.
void printProvenance(command::Command& cmd, int count, const Provenance& p);
// The same on explicit writers and clock.
void printProvenanceTo(const command::Writer& out, command::Writer& err, int count,
                       const Provenance& p, std::chrono::system_clock::time_point now);

// "unknown", "just now", "%d minutes ago", "%d hours ago", "%d days ago".
std::string provenanceAge(const Provenance& p, std::chrono::system_clock::time_point now);

// {"meta":{...},"results":ANSWER}, compact, keys in byte order. An answer
// that is not JSON becomes one JSON string.
Result<std::string> wrapWithProvenance(std::string_view data, const Provenance& p);

// An object whose one member (results, data, items, nodes, entries or
// records) holds an array gives that array's bytes; anything else is
// returned as it is.
std::string unwrapSingleKeyArray(std::string_view data);

}  // namespace kelvrin::localdata
