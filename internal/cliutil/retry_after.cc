#include <charconv>
#include <cstdint>
#include <ctime>
#include <string>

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

std::optional<TimePoint> MakeTime(int year, int month0, int day, int h, int m, int s) {
  if (day < 1 || day > 31 || h > 23 || m > 59 || s > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month0;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  time_t t = timegm(&tm);
  if (tm.tm_mday != day) return std::nullopt;  // 31 Feb and the like
  return std::chrono::system_clock::from_time_t(t);
}

void Clock(Reader& r, int& h, int& m, int& s) {
  h = r.Digits(2);
  r.Lit(":");
  m = r.Digits(2);
  r.Lit(":");
  s = r.Digits(2);
}

// Sun, 06 Nov 1994 08:49:37 GMT
std::optional<TimePoint> ParseIMF(std::string_view text) {
  Reader r{text};
  r.OneOf(kShortDays, 7);
  r.Lit(", ");
  int day = r.Digits(2);
  r.Lit(" ");
  int mon = r.OneOf(kMonths, 12);
  r.Lit(" ");
  int year = r.Digits(4);
  r.Lit(" ");
  int h, m, s;
  Clock(r, h, m, s);
  r.Lit(" GMT");
  if (!r.ok || !r.s.empty()) return std::nullopt;
  return MakeTime(year, mon, day, h, m, s);
}

// Sunday, 06-Nov-94 08:49:37 GMT (any zone abbreviation, read as UTC)
std::optional<TimePoint> ParseRFC850(std::string_view text) {
  Reader r{text};
  r.OneOf(kLongDays, 7);
  r.Lit(", ");
  int day = r.Digits(2);
  r.Lit("-");
  int mon = r.OneOf(kMonths, 12);
  r.Lit("-");
  int yy = r.Digits(2);
  r.Lit(" ");
  int h, m, s;
  Clock(r, h, m, s);
  r.Lit(" ");
  if (!r.ok || r.s.size() < 3 || r.s.size() > 5) return std::nullopt;
  for (char c : r.s) {
    if (c < 'A' || c > 'Z') return std::nullopt;
  }
  int year = yy >= 69 ? 1900 + yy : 2000 + yy;
  return MakeTime(year, mon, day, h, m, s);
}

// Sun Nov  6 08:49:37 1994
std::optional<TimePoint> ParseAsctime(std::string_view text) {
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
    TimePoint at{};
    // Far-future stamps (beyond what a time point holds) are simply far away.
    if (*n >= 9'000'000'000'000'000LL || (*n < 1'000'000'000'000LL && *n >= 9'000'000'000LL)) {
      return kMaxWait;
    }
    if (*n >= 1'000'000'000'000LL) {
      at = TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::milliseconds(*n)));
    } else if (*n >= 1'000'000'000LL) {
      at = TimePoint(std::chrono::duration_cast<TimePoint::duration>(seconds(*n)));
    } else {
      return kMaxWait;  // not a time stamp: a wait of 0, lifted to the cap
    }
    auto until = std::chrono::duration_cast<nanoseconds>(at - now);
    if (until <= nanoseconds::zero() || until > kMaxWait) return kMaxWait;
    return until;
  }

  std::optional<TimePoint> date = ParseIMF(v);
  if (!date) date = ParseRFC850(v);
  if (!date) date = ParseAsctime(v);
  if (!date) return kDefaultWait;
  auto until = std::chrono::duration_cast<nanoseconds>(*date - now);
  if (until <= nanoseconds::zero()) return kDefaultWait;
  if (until > kMaxWait) return kMaxWait;
  return until;
}

}  // namespace kelvrin::cliutil
