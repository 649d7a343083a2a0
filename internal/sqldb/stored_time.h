// The date and time texts the engine stores (CURRENT_TIMESTAMP, datetime(),
// and the RFC 3339 times the store writes), read as times.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace kelvrin::sqldb {

// Parses the date and time forms the engine stores: a date, optionally
// followed by a space or T and a time of day with optional fractional
// seconds, and an optional offset or Z. Times without offset are UTC.
std::optional<std::chrono::system_clock::time_point> ParseStoredTime(std::string_view text);

}  // namespace kelvrin::sqldb
