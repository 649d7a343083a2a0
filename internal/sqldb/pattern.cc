#include "internal/sqldb/pattern.h"

#include <algorithm>
#include <bit>
#include <vector>

namespace kelvrin::sqldb {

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
  uint32_t first = 0;     // kSet: its ranges, [first, last) of Pattern::ranges_,
  uint32_t last = 0;      // in order and apart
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
    for (const unsigned char* z = text; *z != 0;) {
      const unsigned char* start = z;
      z = CharEnd(z);
      ++left;
      if (meter.Spend(static_cast<uint64_t>(z - start))) return PatternResult::kStopped;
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

  // A set, its '[' read. A '^' first inverts it. Its body runs to the
  // first ']' that is not the body's first character. In the body, a '-'
  // with a character on each side makes a range from the one before to the
  // one after (empty when they are in the wrong order), unless the one
  // before is a leading ']' or ends a range already; the character before
  // also stands for itself. Any other character is a member. False when
  // the pattern ends before the set does.
  bool ParseSet(const unsigned char*& pattern) {
    Part part{Part::kSet};
    if (*pattern == '^') {
      part.invert = true;
      ++pattern;
    }
    std::vector<uint32_t> body;
    for (;;) {
      if (*pattern == 0) return false;
      const uint32_t c = DecodeChar(pattern);
      if (c == ']' && !body.empty()) break;
      body.push_back(c);
    }
    std::vector<Range> members;
    bool joins = false;  // the character before may begin a range
    for (size_t i = 0; i < body.size(); ++i) {
      const bool dash = body[i] == '-';
      if (dash && joins && i + 1 < body.size()) {
        members.push_back({body[i - 1], body[i + 1]});
        ++i;
        joins = false;
        continue;
      }
      members.push_back({body[i], body[i]});
      joins = !(i == 0 && body[0] == ']');
    }
    // Kept sorted and merged, so that a test is a binary search.
    std::erase_if(members, [](const Range& r) { return r.low > r.high; });
    std::sort(members.begin(), members.end(), [](const Range& a, const Range& b) { return a.low < b.low; });
    part.first = static_cast<uint32_t>(ranges_.size());
    for (const Range& r : members) {
      if (ranges_.size() > part.first && r.low <= ranges_.back().high) {
        ranges_.back().high = std::max(ranges_.back().high, r.high);
      } else {
        ranges_.push_back(r);
      }
    }
    part.last = static_cast<uint32_t>(ranges_.size());
    parts_.push_back(part);
    return true;
  }

  // Whether `part` takes the character `c`; `*work` grows by the steps of
  // a set's search.
  bool Takes(const Part& part, uint32_t c, uint64_t* work) const {
    switch (part.kind) {
      case Part::kChar:
        return part.c == (no_case_ ? FoldAscii(c) : c);
      case Part::kAny:
        return true;
      case Part::kSet: {
        const Range* begin = ranges_.data() + part.first;
        const Range* end = ranges_.data() + part.last;
        *work += static_cast<uint64_t>(std::bit_width(static_cast<size_t>(end - begin)));
        const Range* after = std::upper_bound(begin, end, c, [](uint32_t v, const Range& r) { return v < r.low; });
        const bool in = after != begin && c <= after[-1].high;
        return in != part.invert;
      }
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
      if (*z == 0) {
        if (short_text != nullptr) *short_text = true;
        return false;
      }
      // Charged: the part, each byte of the character, each step of a set.
      const unsigned char* start = z;
      const uint32_t c = DecodeChar(z);
      uint64_t work = 1 + static_cast<uint64_t>(z - start);
      const bool taken = Takes(parts_[i], c, &work);
      if (meter.Spend(work) || !taken) return false;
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
      const unsigned char* start = z;
      uint32_t c = DecodeChar(z);
      if (meter.Spend(static_cast<uint64_t>(z - start))) return false;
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

}  // namespace kelvrin::sqldb
