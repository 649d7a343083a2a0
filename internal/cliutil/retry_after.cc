#include <charconv>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "internal/base/strings.h"
#include "internal/cliutil/limiter.h"

namespace kelvrin::cliutil {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using TimePoint = std::chrono::system_clock::time_point;

constexpr seconds kDefaultWait{5};
constexpr seconds kMaxWait{60};

std::string_view Trim(std::string_view s) { return strings::TrimSpace(s); }

std::optional<int64_t> ParseWhole(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A small cursor-based reader for the three HTTP date forms.
struct Reader {
  std::string_view s;
  bool ok = true;

  bool Lit(std::string_view lit) {
    if (!ok || s.substr(0, lit.size()) != lit) return ok = false;
    s.remove_prefix(lit.size());
    return true;
  }
  // Exactly n digits.
  int Digits(int n) {
    if (!ok || s.size() < static_cast<size_t>(n)) {
      ok = false;
      return 0;
    }
    int v = 0;
    for (int i = 0; i < n; i++) {
      if (s[i] < '0' || s[i] > '9') {
        ok = false;
        return 0;
      }
      v = v * 10 + (s[i] - '0');
    }
    s.remove_prefix(n);
    return v;
  }
  // Index of the word in the list that the text starts with.
  int OneOf(const char* const* words, int count) {
    if (!ok) return -1;
    for (int i = 0; i < count; i++) {
      std::string_view w(words[i]);
      if (s.substr(0, w.size()) == w) {
        s.remove_prefix(w.size());
        return i;
      }
    }
    ok = false;
    return -1;
  }
};

const char* const kShortDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
const char* const kLongDays[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                 "Friday", "Saturday", "Sunday"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Seconds since the epoch of a UTC civil time, or nullopt when there is no
// such day (31 Feb). A four-digit year is far inside the range of the count,
// whatever a clock's time point could hold.
std::optional<int64_t> MakeTime(int year, int month0, int day, int h, int m, int s) {
  if (h > 23 || m > 59 || s > 60) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{year},
                                         std::chrono::month{static_cast<unsigned>(month0 + 1)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  if (!date.ok()) return std::nullopt;
  const int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  return days * 86400 + h * 3600 + m * 60 + s;
}

// `now` as whole units since the epoch (rounded down) and the time past
// that, in integer arithmetic that holds for any time point.
template <typename Unit>
std::pair<int64_t, nanoseconds> Split(TimePoint now) {
  const int64_t since = std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count();
  const int64_t per = std::chrono::duration_cast<nanoseconds>(Unit(1)).count();
  int64_t whole = since / per;
  int64_t rest = since % per;
  if (rest < 0) {
    rest += per;
    whole -= 1;
  }
  return {whole, nanoseconds(rest)};
}

// The time from `now` until the point `count` units after the epoch, or
// nullopt when that is more than the longest wait away (in either
// direction). Computed in whole units first, so no value of count overflows.
template <typename Unit>
std::optional<nanoseconds> Until(int64_t count, TimePoint now) {
  const auto [now_units, past] = Split<Unit>(now);
  const int64_t slack = std::chrono::ceil<Unit>(kMaxWait).count() + 1;
  // |count - now_units| > slack, written so that nothing overflows.
  if (now_units >= 0 ? count > now_units && count - now_units > slack
                     : count > now_units + slack) {
    return std::nullopt;
  }
  if (now_units >= 0 ? count < now_units - slack : count < now_units && now_units - count > slack) {
    return std::nullopt;
  }
  // The points are near each other: their difference fits.
  return std::chrono::duration_cast<nanoseconds>(Unit(count - now_units)) - past;
}

void Clock(Reader& r, int& h, int& m, int& s) {
  h = r.Digits(2);
  r.Lit(":");
  m = r.Digits(2);
  r.Lit(":");
  s = r.Digits(2);
}

// The fields of a date: the year as written (two or four digits).
struct Stamp {
  int year = 0, mon = 0, day = 0, h = 0, m = 0, s = 0;
};

// "<weekday>, <day><sep><month><sep><year> <hh:mm:ss>", the start of the two
// forms that name the weekday first.
Stamp WeekdayFirst(Reader& r, const char* const (&days)[7], std::string_view sep, int year_digits) {
  Stamp t;
  r.OneOf(days, 7);
  r.Lit(", ");
  t.day = r.Digits(2);
  r.Lit(sep);
  t.mon = r.OneOf(kMonths, 12);
  r.Lit(sep);
  t.year = r.Digits(year_digits);
  r.Lit(" ");
  Clock(r, t.h, t.m, t.s);
  return t;
}

// Sun, 06 Nov 1994 08:49:37 GMT
std::optional<int64_t> ParseIMF(std::string_view text) {
  Reader r{text};
  Stamp t = WeekdayFirst(r, kShortDays, " ", 4);
  r.Lit(" GMT");
  if (!r.ok || !r.s.empty()) return std::nullopt;
  return MakeTime(t.year, t.mon, t.day, t.h, t.m, t.s);
}

// Sunday, 06-Nov-94 08:49:37 GMT (any zone abbreviation, read as UTC)
std::optional<int64_t> ParseRFC850(std::string_view text) {
  Reader r{text};
  Stamp t = WeekdayFirst(r, kLongDays, "-", 2);
  r.Lit(" ");
  if (!r.ok || r.s.size() < 3 || r.s.size() > 5) return std::nullopt;
  for (char c : r.s) {
    if (c < 'A' || c > 'Z') return std::nullopt;
  }
  int year = t.year >= 69 ? 1900 + t.year : 2000 + t.year;
  return MakeTime(year, t.mon, t.day, t.h, t.m, t.s);
}

// Sun Nov  6 08:49:37 1994
std::optional<int64_t> ParseAsctime(std::string_view text) {
  Reader r{text};
  r.OneOf(kShortDays, 7);
  r.Lit(" ");
  int mon = r.OneOf(kMonths, 12);
  r.Lit(" ");
  if (r.ok && !r.s.empty() && r.s[0] == ' ') r.s.remove_prefix(1);
  int day = 0;
  if (r.ok && r.s.size() >= 2 && r.s[1] >= '0' && r.s[1] <= '9') {
    day = r.Digits(2);
  } else {
    day = r.Digits(1);
  }
  r.Lit(" ");
  int h, m, s;
  Clock(r, h, m, s);
  r.Lit(" ");
  int year = r.Digits(4);
  if (!r.ok || !r.s.empty()) return std::nullopt;
  return MakeTime(year, mon, day, h, m, s);
}

}  // namespace

nanoseconds RetryAfter(std::optional<std::string_view> header, TimePoint now) {
  if (!header) return kDefaultWait;
  std::string_view v = Trim(*header);
  if (v.empty()) return kDefaultWait;

  if (auto n = ParseWhole(v)) {
    if (*n <= 0) return kDefaultWait;
    if (*n <= 60) return seconds(*n);
    std::optional<nanoseconds> until;
    if (*n >= 1'000'000'000'000LL) {
      until = Until<std::chrono::milliseconds>(*n, now);
    } else if (*n >= 1'000'000'000LL) {
      until = Until<seconds>(*n, now);
    } else {
      return kMaxWait;  // not a time stamp: a wait of 0, lifted to the cap
    }
    if (!until || *until <= nanoseconds::zero() || *until > kMaxWait) return kMaxWait;
    return *until;
  }

  std::optional<int64_t> date = ParseIMF(v);
  if (!date) date = ParseRFC850(v);
  if (!date) date = ParseAsctime(v);
  if (!date) return kDefaultWait;
  std::optional<nanoseconds> until = Until<seconds>(*date, now);
  if (!until) {
    // Far away: in the future the longest wait, in the past the default.
    return *date > Split<seconds>(now).first ? kMaxWait : kDefaultWait;
  }
  if (*until <= nanoseconds::zero()) return kDefaultWait;
  if (*until > kMaxWait) return kMaxWait;
  return *until;
}

}  // namespace kelvrin::cliutil
