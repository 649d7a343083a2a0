// The property check of the fuzz targets: a broken property is reported and
// ends the run like a crash, so libFuzzer keeps the input.
#pragma once

namespace kelvrin::fuzz {

void Require(bool ok, const char* property);

}  // namespace kelvrin::fuzz
