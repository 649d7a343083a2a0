// The engine's LIKE and GLOB matching, done here so that a long match can
// be stopped: the same answer as the engine's own for every pattern and
// text (its reading of UTF-8, invalid bytes included, its ASCII-only case
// folding, its escapes and character sets), with a look at a stop signal
// every so often. A pattern of literal characters and stars only (the
// common shape, "%word%") is matched in time linear in the text; one with
// single-character wildcards or sets takes at most the product of the
// lengths of the pattern and the text, as in the engine.
#pragma once

#include <cstdint>

namespace kelvrin::store {

// Counts work and asks `stop` every kEvery units whether to stop.
class WorkMeter {
 public:
  using StopFunc = bool (*)(void* arg);
  WorkMeter(StopFunc stop, void* arg) : stop_(stop), arg_(arg) {}
  // True when the work is to stop (and from then on).
  bool Spend(uint64_t units) {
    if (stopped_) return true;
    spent_ += units;
    if (spent_ < kEvery) return false;
    spent_ = 0;
    stopped_ = stop_ != nullptr && stop_(arg_);
    return stopped_;
  }
  bool stopped() const { return stopped_; }
  // About a millisecond of the cheapest work (a byte compared).
  static constexpr uint64_t kEvery = uint64_t{1} << 20;

 private:
  StopFunc stop_;
  void* arg_;
  uint64_t spent_ = 0;
  bool stopped_ = false;
};

struct PatternRules {
  uint32_t match_all;  // '%' or '*'; 0 when the escape is that character
  uint32_t match_one;  // '_' or '?'; 0 when the escape is that character
  uint32_t match_set;  // '[' for GLOB, 0 for LIKE
  bool no_case;        // ASCII letters match either case
};
inline constexpr PatternRules kLikeRules{'%', '_', 0, true};
inline constexpr PatternRules kGlobRules{'*', '?', '[', false};

enum class PatternResult { kMatch, kNoMatch, kStopped };

// Matches the NUL-terminated `text` against the NUL-terminated `pattern`.
// `match_other` is the escape character of LIKE (0: none) or '[' for GLOB.
PatternResult MatchPattern(const unsigned char* pattern, const unsigned char* text, const PatternRules& rules,
                           uint32_t match_other, WorkMeter& meter);

// The engine's reading of one character of UTF-8 at *z (which it moves
// past): a lead byte takes every continuation byte after it; an overlong
// form, a surrogate or U+FFFE/U+FFFF reads as U+FFFD.
uint32_t ReadUtf8(const unsigned char** z);
// Moves past one character as the engine does (a lead byte and the
// continuation bytes after it).
inline void SkipUtf8(const unsigned char** z) {
  if (*(*z)++ >= 0xc0) {
    while ((**z & 0xc0) == 0x80) ++*z;
  }
}

}  // namespace kelvrin::store
