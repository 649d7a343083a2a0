// What the fuzz targets share: the property check, and a private folder for
// the targets whose parsers read files.
#pragma once

#include <string>

namespace kelvrin::fuzz {

// A broken property is reported and ends the run like a crash, so libFuzzer
// keeps the input.
void Require(bool ok, const char* property);

// A folder made for this process (in memory under /dev/shm where there is
// one: every input is written there), named kelvrin-fuzz-NAME-XXXXXX and
// removed with everything in it when the process exits. The same folder for
// every call with the same name.
const std::string& PrivateFolder(const char* name);

}  // namespace kelvrin::fuzz
