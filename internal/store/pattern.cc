#include "internal/store/pattern.h"

#include <cstring>
#include <utility>
#include <vector>

namespace kelvrin::store {

namespace {

// The value bits of a lead byte (0xc0 and above) by its low six bits.
constexpr unsigned char kLeadBits[64] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x00,
};

uint32_t Read(const unsigned char*& z) { return z[0] < 0x80 ? *z++ : ReadUtf8(&z); }

uint32_t ToLower(uint32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }
uint32_t ToUpper(uint32_t c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }

// The engine's three answers, and a fourth for a stop.
enum Outcome { kMatch, kNoMatch, kNoWildcardMatch, kStop };

Outcome Compare(const unsigned char* pattern, const unsigned char* text, const PatternRules& rules,
                uint32_t match_other, WorkMeter& meter) {
  const uint32_t match_one = rules.match_one;
  const uint32_t match_all = rules.match_all;
  const bool no_case = rules.no_case;
  const unsigned char* escaped = nullptr;  // one past the last escaped character
  uint32_t c, c2;
  while ((c = Read(pattern)) != 0) {
    if (meter.Spend(1)) return kStop;
    if (c == match_all) {
      // Several stars are one; each '?' among them takes one character.
      while ((c = Read(pattern)) == match_all || (c == match_one && match_one != 0)) {
        if (c == match_one && ReadUtf8(&text) == 0) return kNoWildcardMatch;
      }
      if (c == 0) return kMatch;
      if (c == match_other) {
        if (rules.match_set == 0) {
          c = ReadUtf8(&pattern);
          if (c == 0) return kNoWildcardMatch;
        } else {
          // A set right after the star: tried at every character.
          while (*text) {
            if (meter.Spend(1)) return kStop;
            Outcome m = Compare(&pattern[-1], text, rules, match_other, meter);
            if (m != kNoMatch) return m;
            SkipUtf8(&text);
          }
          return kNoWildcardMatch;
        }
      }
      // The rest of the pattern is tried after each character of the text
      // that matches c.
      if (c < 0x80) {
        char stop[3];
        if (no_case) {
          stop[0] = static_cast<char>(ToUpper(c));
          stop[1] = static_cast<char>(ToLower(c));
          stop[2] = 0;
        } else {
          stop[0] = static_cast<char>(c);
          stop[1] = 0;
        }
        while (true) {
          size_t skip = std::strcspn(reinterpret_cast<const char*>(text), stop);
          if (meter.Spend(skip + 1)) return kStop;
          text += skip;
          if (text[0] == 0) break;
          ++text;
          Outcome m = Compare(pattern, text, rules, match_other, meter);
          if (m != kNoMatch) return m;
        }
      } else {
        while ((c2 = Read(text)) != 0) {
          if (meter.Spend(1)) return kStop;
          if (c2 != c) continue;
          Outcome m = Compare(pattern, text, rules, match_other, meter);
          if (m != kNoMatch) return m;
        }
      }
      return kNoWildcardMatch;
    }
    if (c == match_other) {
      if (rules.match_set == 0) {
        c = ReadUtf8(&pattern);
        if (c == 0) return kNoMatch;
        escaped = pattern;
      } else {
        uint32_t prior = 0;
        bool seen = false;
        bool invert = false;
        c = ReadUtf8(&text);
        if (c == 0) return kNoMatch;
        c2 = ReadUtf8(&pattern);
        if (c2 == '^') {
          invert = true;
          c2 = ReadUtf8(&pattern);
        }
        if (c2 == ']') {
          if (c == ']') seen = true;
          c2 = ReadUtf8(&pattern);
        }
        while (c2 != 0 && c2 != ']') {
          if (meter.Spend(1)) return kStop;
          if (c2 == '-' && pattern[0] != ']' && pattern[0] != 0 && prior > 0) {
            c2 = ReadUtf8(&pattern);
            if (c >= prior && c <= c2) seen = true;
            prior = 0;
          } else {
            if (c == c2) seen = true;
            prior = c2;
          }
          c2 = ReadUtf8(&pattern);
        }
        if (c2 == 0 || seen == invert) return kNoMatch;
        continue;
      }
    }
    c2 = Read(text);
    if (c == c2) continue;
    if (no_case && ToLower(c) == ToLower(c2) && c < 0x80 && c2 < 0x80) continue;
    if (c == match_one && pattern != escaped && c2 != 0) continue;
    return kNoMatch;
  }
  return *text == 0 ? kMatch : kNoMatch;
}

// A pattern of literal characters and stars only (no single-character
// wildcard, no set): matched in time linear in the text, the stretches
// between stars each found at its first place (Knuth-Morris-Pratt over the
// characters as read), the last held to the end of the text. Characters are
// compared folded: ASCII letters to lower case when case does not count.
class LiteralPattern {
 public:
  // False when the pattern is not of that shape.
  bool Parse(const unsigned char* pattern, const PatternRules& rules, uint32_t match_other) {
    no_case_ = rules.no_case;
    uint32_t c;
    while ((c = Read(pattern)) != 0) {
      if (c == rules.match_all) {
        if (chars_.empty() || chars_.back() != kStar) chars_.push_back(kStar);
        continue;
      }
      if (c == rules.match_one && rules.match_one != 0) return false;
      if (c == match_other) {
        if (rules.match_set != 0) return false;
        c = ReadUtf8(&pattern);
        // An escape at the end of the pattern: nothing matches.
        if (c == 0) {
          never_ = true;
          return true;
        }
      }
      chars_.push_back(Fold(c));
    }
    return true;
  }

  PatternResult Match(const unsigned char* text, WorkMeter& meter) const {
    if (never_) return PatternResult::kNoMatch;
    // The stretches between stars: [begin, end) of chars_.
    std::vector<std::pair<size_t, size_t>> parts;
    size_t begin = 0;
    for (size_t i = 0; i <= chars_.size(); ++i) {
      if (i == chars_.size() || chars_[i] == kStar) {
        parts.emplace_back(begin, i);
        begin = i + 1;
      }
    }
    const bool stars = parts.size() > 1;
    // The first stretch begins the text.
    if (!MatchAt(text, parts.front(), meter)) return meter.stopped() ? PatternResult::kStopped : PatternResult::kNoMatch;
    if (!stars) return *text == 0 ? PatternResult::kMatch : PatternResult::kNoMatch;
    for (size_t p = 1; p + 1 < parts.size(); ++p) {
      if (!Find(text, parts[p], meter)) return meter.stopped() ? PatternResult::kStopped : PatternResult::kNoMatch;
    }
    // The last stretch ends the text: the characters left less its own are
    // skipped.
    const auto [last_begin, last_end] = parts.back();
    size_t left = 0;
    for (const unsigned char* z = text; *z != 0; ++left) {
      SkipUtf8(&z);
      if (meter.Spend(1)) return PatternResult::kStopped;
    }
    if (left < last_end - last_begin) return PatternResult::kNoMatch;
    for (size_t skip = left - (last_end - last_begin); skip > 0; --skip) SkipUtf8(&text);
    if (!MatchAt(text, parts.back(), meter)) return meter.stopped() ? PatternResult::kStopped : PatternResult::kNoMatch;
    return PatternResult::kMatch;
  }

 private:
  static constexpr uint32_t kStar = 0;  // no character of a pattern reads as 0

  uint32_t Fold(uint32_t c) const { return no_case_ ? ToLower(c) : c; }

  // The stretch at the start of `text`, which moves past it.
  bool MatchAt(const unsigned char*& text, std::pair<size_t, size_t> part, WorkMeter& meter) const {
    for (size_t i = part.first; i < part.second; ++i) {
      if (meter.Spend(1)) return false;
      if (*text == 0 || Fold(Read(text)) != chars_[i]) return false;
    }
    return true;
  }

  // The first place of the stretch in `text`, which moves past it.
  bool Find(const unsigned char*& text, std::pair<size_t, size_t> part, WorkMeter& meter) const {
    const uint32_t* want = chars_.data() + part.first;
    const size_t n = part.second - part.first;
    // fail[i]: the length of the longest proper border of want[0, i].
    std::vector<uint32_t> fail(n, 0);
    for (size_t i = 1, k = 0; i < n; ++i) {
      while (k > 0 && want[i] != want[k]) k = fail[k - 1];
      if (want[i] == want[k]) ++k;
      fail[i] = static_cast<uint32_t>(k);
    }
    size_t k = 0;
    while (*text != 0) {
      if (meter.Spend(1)) return false;
      const uint32_t c = Fold(Read(text));
      while (k > 0 && c != want[k]) k = fail[k - 1];
      if (c == want[k]) ++k;
      if (k == n) return true;
    }
    return false;
  }

  std::vector<uint32_t> chars_;  // folded characters, kStar for each run of stars
  bool no_case_ = false;
  bool never_ = false;
};

}  // namespace

uint32_t ReadUtf8(const unsigned char** z) {
  uint32_t c = *(*z)++;
  if (c >= 0xc0) {
    c = kLeadBits[c - 0xc0];
    while ((**z & 0xc0) == 0x80) c = (c << 6) + (0x3f & *(*z)++);
    if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) c = 0xFFFD;
  }
  return c;
}

PatternResult MatchPattern(const unsigned char* pattern, const unsigned char* text, const PatternRules& rules,
                           uint32_t match_other, WorkMeter& meter) {
  LiteralPattern literal;
  if (literal.Parse(pattern, rules, match_other)) return literal.Match(text, meter);
  switch (Compare(pattern, text, rules, match_other, meter)) {
    case kMatch:
      return PatternResult::kMatch;
    case kStop:
      return PatternResult::kStopped;
    default:
      return PatternResult::kNoMatch;
  }
}

}  // namespace kelvrin::store
