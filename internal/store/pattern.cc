#include "internal/store/pattern.h"

#include <bit>
#include <vector>

namespace kelvrin::store {

uint32_t DecodeChar(const unsigned char*& z) {
  const unsigned char lead = *z++;
  if (lead < 0xc0) return lead;
  // The lead byte's value bits are those after its leading ones and the
  // zero that ends them (none for 0xfe and 0xff).
  uint32_t value = lead & (0x7fu >> std::countl_one(lead));
  while ((*z & 0xc0) == 0x80) value = (value << 6) | (*z++ & 0x3fu);
  const bool surrogate = value >= 0xd800 && value <= 0xdfff;
  if (value < 0x80 || surrogate || value == 0xfffe || value == 0xffff) return 0xfffd;
  return value;
}

size_t CharCount(const unsigned char* z) {
  size_t n = 0;
  for (; *z != 0; z = CharEnd(z)) ++n;
  return n;
}

namespace {

uint32_t FoldAscii(uint32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// One part of a stretch: it takes one character of the text.
struct Part {
  enum Kind : uint8_t { kChar, kAny, kSet } kind;
  bool invert = false;    // kSet: a character not in the set matches
  uint32_t c = 0;         // kChar: the character (folded when case does not count)
  uint32_t first = 0;     // kSet: its ranges, [first, last) of Pattern::ranges_
  uint32_t last = 0;
};

struct Range {
  uint32_t low, high;
};

class Pattern {
 public:
  // Reads `pattern`. False when nothing can match it: it ends inside a set,
  // or with an escape and nothing after.
  bool Parse(const unsigned char* pattern, const PatternRules& rules, uint32_t escape) {
    no_case_ = rules.no_case;
    const uint32_t match_all = rules.match_all == escape ? 0 : rules.match_all;
    const uint32_t match_one = rules.match_one == escape ? 0 : rules.match_one;
    stretch_starts_.push_back(0);
    while (*pattern != 0) {
      uint32_t c = DecodeChar(pattern);
      if (escape != 0 && c == escape) {
        if (*pattern == 0) return false;
        parts_.push_back(Char(DecodeChar(pattern)));
      } else if (c == match_all) {
        // Several stars in a row are one.
        if (stretch_starts_.size() == 1 || stretch_starts_.back() != parts_.size()) {
          stretch_starts_.push_back(static_cast<uint32_t>(parts_.size()));
        }
      } else if (c == match_one) {
        parts_.push_back(Part{Part::kAny});
      } else if (c == '[' && rules.sets) {
        if (!ParseSet(pattern)) return false;
      } else {
        parts_.push_back(Char(c));
      }
    }
    stretch_starts_.push_back(static_cast<uint32_t>(parts_.size()));
    return true;
  }

  PatternResult Match(const unsigned char* text, WorkMeter& meter) const {
    const size_t stretches = stretch_starts_.size() - 1;
    // The first stretch begins the text; with no star, it is the text.
    if (!MatchAt(0, text, meter)) return Failed(meter);
    if (stretches == 1) return *text == 0 ? PatternResult::kMatch : PatternResult::kNoMatch;
    for (size_t s = 1; s + 1 < stretches; ++s) {
      if (!Find(s, text, meter)) return Failed(meter);
    }
    // The last stretch ends the text.
    const size_t need = Length(stretches - 1);
    if (need == 0) return PatternResult::kMatch;
    size_t left = 0;
    for (const unsigned char* z = text; *z != 0; z = CharEnd(z)) {
      ++left;
      if (meter.Spend(1)) return PatternResult::kStopped;
    }
    if (left < need) return PatternResult::kNoMatch;
    for (size_t skip = left - need; skip > 0; --skip) text = CharEnd(text);
    return MatchAt(stretches - 1, text, meter) ? PatternResult::kMatch : Failed(meter);
  }

 private:
  Part Char(uint32_t c) const {
    Part part{Part::kChar};
    part.c = no_case_ ? FoldAscii(c) : c;
    return part;
  }

  // A set, its '[' read: '^' first inverts it; ']' first (after any '^') is
  // a member; a '-' between two members makes a range of them, except after
  // a range or a leading ']'; ']' ends it. False when the pattern ends first.
  bool ParseSet(const unsigned char*& pattern) {
    Part part{Part::kSet};
    part.first = static_cast<uint32_t>(ranges_.size());
    uint32_t c = DecodeChar(pattern);
    if (c == '^') {
      part.invert = true;
      c = DecodeChar(pattern);
    }
    if (c == ']') {
      ranges_.push_back({c, c});
      c = DecodeChar(pattern);
    }
    bool may_open_range = false;  // the last member can start a range
    for (; c != 0 && c != ']'; c = DecodeChar(pattern)) {
      if (c == '-' && may_open_range && *pattern != ']' && *pattern != 0) {
        // The member before stays one on its own (the range may be empty).
        ranges_.push_back({ranges_.back().low, DecodeChar(pattern)});
        may_open_range = false;
      } else {
        ranges_.push_back({c, c});
        may_open_range = true;
      }
    }
    if (c == 0) return false;
    part.last = static_cast<uint32_t>(ranges_.size());
    parts_.push_back(part);
    return true;
  }

  bool Takes(const Part& part, uint32_t c) const {
    switch (part.kind) {
      case Part::kChar:
        return part.c == (no_case_ ? FoldAscii(c) : c);
      case Part::kAny:
        return true;
      case Part::kSet:
        for (uint32_t i = part.first; i < part.last; ++i) {
          if (c >= ranges_[i].low && c <= ranges_[i].high) return !part.invert;
        }
        return part.invert;
    }
    return false;
  }

  size_t Length(size_t stretch) const { return stretch_starts_[stretch + 1] - stretch_starts_[stretch]; }

  bool Plain(size_t stretch) const {
    for (uint32_t i = stretch_starts_[stretch]; i < stretch_starts_[stretch + 1]; ++i) {
      if (parts_[i].kind != Part::kChar) return false;
    }
    return true;
  }

  static PatternResult Failed(const WorkMeter& meter) {
    return meter.stopped() ? PatternResult::kStopped : PatternResult::kNoMatch;
  }

  // The stretch at the start of `text`, which then moves past it. `*short_text`
  // is set when the text ended before the stretch did.
  bool MatchAt(size_t stretch, const unsigned char*& text, WorkMeter& meter, bool* short_text = nullptr) const {
    const unsigned char* z = text;
    for (uint32_t i = stretch_starts_[stretch]; i < stretch_starts_[stretch + 1]; ++i) {
      if (meter.Spend(1)) return false;
      if (*z == 0) {
        if (short_text != nullptr) *short_text = true;
        return false;
      }
      if (!Takes(parts_[i], DecodeChar(z))) return false;
    }
    text = z;
    return true;
  }

  // The first place of the stretch in `text`, which then moves past it.
  bool Find(size_t stretch, const unsigned char*& text, WorkMeter& meter) const {
    if (Plain(stretch)) return FindPlain(stretch, text, meter);
    for (const unsigned char* start = text; *start != 0; start = CharEnd(start)) {
      const unsigned char* z = start;
      bool short_text = false;
      if (MatchAt(stretch, z, meter, &short_text)) {
        text = z;
        return true;
      }
      // A later start has fewer characters left.
      if (short_text || meter.stopped()) return false;
    }
    return false;
  }

  // Find for a stretch of characters only: one pass over the text, the
  // stretch's own repeats (its longest proper prefix that is also a suffix,
  // for each of its prefixes) telling where a partial match resumes.
  bool FindPlain(size_t stretch, const unsigned char*& text, WorkMeter& meter) const {
    const Part* want = parts_.data() + stretch_starts_[stretch];
    const size_t n = Length(stretch);
    if (n == 0) return true;
    std::vector<uint32_t> border(n, 0);
    for (size_t i = 1, k = 0; i < n; ++i) {
      while (k > 0 && want[i].c != want[k].c) k = border[k - 1];
      if (want[i].c == want[k].c) ++k;
      border[i] = static_cast<uint32_t>(k);
    }
    size_t k = 0;
    const unsigned char* z = text;
    while (*z != 0) {
      if (meter.Spend(1)) return false;
      uint32_t c = DecodeChar(z);
      if (no_case_) c = FoldAscii(c);
      while (k > 0 && c != want[k].c) k = border[k - 1];
      if (c == want[k].c) ++k;
      if (k == n) {
        text = z;
        return true;
      }
    }
    return false;
  }

  bool no_case_ = false;
  std::vector<Part> parts_;
  std::vector<Range> ranges_;
  // Where each stretch starts in parts_, and one past the last: the stars
  // fall between stretches.
  std::vector<uint32_t> stretch_starts_;
};

}  // namespace

PatternResult MatchPattern(const unsigned char* pattern, const unsigned char* text, const PatternRules& rules,
                           uint32_t escape, WorkMeter& meter) {
  Pattern parsed;
  if (!parsed.Parse(pattern, rules, escape)) return PatternResult::kNoMatch;
  return parsed.Match(text, meter);
}

}  // namespace kelvrin::store
