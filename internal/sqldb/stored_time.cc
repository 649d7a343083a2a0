/*
 * Parses a stored date or date-time text into a system_clock time point by reading fixed-width
 * digit fields by position. The calendar date is checked, the time of day and the fractional
 * seconds are added in nanoseconds, and any offset is subtracted to reach UTC. Text left over
 * after a recognized form makes the parse fail.
 */
#include "internal/sqldb/stored_time.h"

#include <cstddef>
#include <cstdint>

namespace kelvrin::sqldb {

namespace {

// Reads exactly `n` decimal digits at `pos`. When the field runs past the end or holds a
// non-digit, it clears *ok and returns 0; otherwise it leaves *ok alone, so a caller can chain
// several reads and check once.
int ParseDigits(std::string_view s, size_t pos, size_t n, bool* ok) {
  if (pos + n > s.size()) {
    *ok = false;
    return 0;
  }
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') {
      *ok = false;
      return 0;
    }
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> ParseStoredTime(std::string_view s) {
  using namespace std::chrono;
  bool ok = true;
  int y = ParseDigits(s, 0, 4, &ok);
  // The year is read before the size check, so 'soon' fails on its digits. s[4] and s[7] are only
  // read after the size is known to be at least 10.
  if (!ok || s.size() < 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  int mo = ParseDigits(s, 5, 2, &ok);
  int d = ParseDigits(s, 8, 2, &ok);
  if (!ok) return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() rejects impossible dates, such as month 13 or a 30th of February.
  if (!ymd.ok()) return std::nullopt;
  sys_time<nanoseconds> t = sys_days{ymd};
  size_t pos = 10;
  if (pos < s.size()) {
    if (s[pos] != ' ' && s[pos] != 'T') return std::nullopt;
    ++pos;
    int hh = ParseDigits(s, pos, 2, &ok);
    // Requiring pos + 2 < size keeps s[pos + 2] in range; the digits at pos + 3 are then
    // bounds-checked by ParseDigits.
    if (!ok || pos + 2 >= s.size() || s[pos + 2] != ':') return std::nullopt;
    int mm = ParseDigits(s, pos + 3, 2, &ok);
    if (!ok || hh > 23 || mm > 59) return std::nullopt;
    pos += 5;
    int ss = 0;
    int64_t frac = 0;
    if (pos < s.size() && s[pos] == ':') {
      ss = ParseDigits(s, pos + 1, 2, &ok);
      if (!ok || ss > 59) return std::nullopt;
      pos += 3;
      if (pos < s.size() && s[pos] == '.') {
        ++pos;
        size_t start = pos;
        // The first fraction digit is worth 10^8 ns. For example, '.250' adds 200,000,000 +
        // 50,000,000 + 0 = 250 ms. Past nine digits the scale is 0, so further digits are consumed
        // but add nothing.
        int64_t scale = 100000000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
          frac += (s[pos] - '0') * scale;
          scale /= 10;
          ++pos;
        }
        if (pos == start) return std::nullopt;
      }
    }
    t += hours{hh} + minutes{mm} + seconds{ss} + nanoseconds{frac};
    if (pos < s.size()) {
      if (s[pos] == 'Z' && pos + 1 == s.size()) {
        ++pos;
      } else if (s[pos] == '+' || s[pos] == '-') {
        int sign = s[pos] == '-' ? -1 : 1;
        int oh = ParseDigits(s, pos + 1, 2, &ok);
        if (!ok || pos + 3 >= s.size() || s[pos + 3] != ':') return std::nullopt;
        int om = ParseDigits(s, pos + 4, 2, &ok);
        if (!ok || pos + 6 != s.size() || oh > 23 || om > 59) return std::nullopt;
        // An offset is local time minus UTC, so it is subtracted: '12:00:05+02:00' becomes
        // 10:00:05 UTC.
        t -= sign * (hours{oh} + minutes{om});
        pos = s.size();
      } else {
        return std::nullopt;
      }
    }
  }
  if (pos != s.size()) return std::nullopt;
  // The result is cast from nanoseconds to the clock's own duration, which truncates wherever that
  // duration is coarser.
  return time_point_cast<system_clock::duration>(t);
}

}  // namespace kelvrin::sqldb
