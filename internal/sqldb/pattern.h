// LIKE and GLOB matching done here so that a long match can be stopped,
// with the engine's answers: its reading of UTF-8 (invalid bytes included),
// ASCII-only case folding for LIKE, LIKE's escape, GLOB's character sets.
//
// The pattern is read once into stretches of one-character parts (a
// character, any character, a set) between stars. Each part takes exactly
// one character of the text, so the first stretch is held to the start of
// the text, the last to its end, and each one between is taken where it
// first occurs: that placement matches whenever any does. A stretch of
// plain characters is found in time linear in the text; one with
// single-character wildcards or sets in at most the product of its length
// and the text's. A set is kept as sorted ranges, tested by a binary
// search. The work is never more than the product of the lengths of the
// pattern and the text, and the meter is charged with what is done (each
// part tried, each byte of the text read, each step of a set's search), so
// that a stop signal is asked after a bounded amount of work whatever the
// shape of the input: long sets, characters of thousands of bytes, many
// wildcards.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvrin::sqldb {

// Counts work and asks `stop` every kEvery units whether to stop. A unit
// is about the cost of a byte read and compared.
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
  uint32_t match_all;  // '%' or '*'
  uint32_t match_one;  // '_' or '?'
  bool sets;           // '[' opens a set of characters (GLOB)
  bool no_case;        // ASCII letters match either case
};
inline constexpr PatternRules kLikeRules{'%', '_', false, true};
inline constexpr PatternRules kGlobRules{'*', '?', true, false};

enum class PatternResult { kMatch, kNoMatch, kStopped };

// Matches the NUL-terminated `text` against the NUL-terminated `pattern`.
// `escape` is LIKE's escape character (0: none); the character after it is
// taken as itself, and when it is the rules' '%' or '_', that wildcard is
// not one.
PatternResult MatchPattern(const unsigned char* pattern, const unsigned char* text, const PatternRules& rules,
                           uint32_t escape, WorkMeter& meter);

// A character of a text as the engine reads it, at `z`, which moves past it:
// an ASCII byte; a byte 0x80-0xbf on its own, as its value; or a lead byte
// (0xc0 and above) and every continuation byte (0x80-0xbf) after it,
// however many, their value bits put together (bits past 32 dropped). A
// value below 0x80 from more than one byte, a surrogate, U+FFFE or U+FFFF
// reads as U+FFFD. A NUL reads as 0 (and only a NUL does).
uint32_t DecodeChar(const unsigned char*& z);

// One past the character that begins at `z`, as DecodeChar counts it.
inline const unsigned char* CharEnd(const unsigned char* z) {
  if (*z++ < 0xc0) return z;
  while ((*z & 0xc0) == 0x80) ++z;
  return z;
}

// The characters of the NUL-terminated `z`.
size_t CharCount(const unsigned char* z);

}  // namespace kelvrin::sqldb
