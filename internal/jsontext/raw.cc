#include "internal/jsontext/raw.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/base/utf8.h"
#include "internal/jsontext/json.h"
#include "internal/jsontext/scanner.h"

namespace kelvrin::jsontext::raw {
namespace {

inline bool isWs(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

inline const char* skipWs(const char* p, const char* e) {
  while (p < e && isWs(*p)) ++p;
  return p;
}

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Skips one value with the scanner of this layer; p at its first byte (not
// white space). Returns the position after it, or nullptr when the text is
// not valid JSON there (nesting deeper than kMaxDepth included).
const char* skipValue(const char* p, const char* e) {
  scan::Scanner scanner(std::string_view(p, static_cast<size_t>(e - p)));
  scan::NullHandler check;
  if (scanner.Run(check, true)) return nullptr;
  return p + scanner.pos();
}

// True when a string's inner bytes may be written as they are: no byte that
// the encoder escapes (&, <, >, U+2028, U+2029) and valid UTF-8.
bool plainInner(std::string_view inner) {
  for (size_t i = 0; i < inner.size();) {
    auto c = static_cast<unsigned char>(inner[i]);
    if (c < 0x80) {
      if (c == '&' || c == '<' || c == '>' || c < 0x20) return false;
      i++;
      continue;
    }
    char32_t r;
    size_t len = utf8::DecodeRune(inner, i, &r);
    if ((r == 0xFFFD && len == 1) || r == 0x2028 || r == 0x2029) return false;
    i += len;
  }
  return true;
}

// Appends a raw string token (quotes included) with white space kept and the
// encoder's escapes applied.
void appendStringToken(std::string& out, std::string_view tok) {
  if (plainInner(tok.substr(1, tok.size() - 2))) {
    out.append(tok);
    return;
  }
  auto compacted = jsontext::Compact(tok);
  if (compacted.ok()) {
    out += *compacted;
  } else {
    out.append(tok);
  }
}

// The text of a string token as decoding gives it: escapes resolved, and
// invalid UTF-8 and lone surrogate escapes read as U+FFFD.
std::string decodeString(std::string_view tok) {
  std::string_view inner = tok.substr(1, tok.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return utf8::Scrub(inner);
  auto decoded = jsontext::Decode(tok);
  if (decoded.ok() && decoded->is_string()) return decoded->get<std::string>();
  return utf8::Scrub(inner);
}

// Appends a number token: the shortest form of its double where that is the
// same number, else the token as written.
void appendNumber(std::string& out, std::string_view tok) {
  // Integers of up to 15 digits are their own shortest form.
  size_t i = tok[0] == '-' ? 1 : 0;
  size_t digits = tok.size() - i;
  if (digits >= 1 && digits <= 15 && !(tok[i] == '0' && (digits > 1 || i == 1))) {
    bool all = true;
    for (size_t k = i; k < tok.size(); k++) {
      if (!isDigit(tok[k])) {
        all = false;
        break;
      }
    }
    if (all) {
      out.append(tok);
      return;
    }
  }
  out += jsontext::NumberOutText(tok);
}

}  // namespace

std::string_view trim(std::string_view doc) {
  size_t b = 0, e = doc.size();
  while (b < e && isWs(doc[b])) b++;
  while (e > b && isWs(doc[e - 1])) e--;
  return doc.substr(b, e - b);
}

bool valid(std::string_view doc) { return Valid(doc); }

bool isNull(std::string_view doc) { return trim(doc) == "null"; }

namespace {

// Skips a string of text known to be valid; p at the opening quote.
const char* skipStringTrusted(const char* p, const char* e) {
  ++p;
  for (;;) {
    while (p < e && *p != '"' && *p != '\\') ++p;
    if (p >= e) return e;
    if (*p == '"') return p + 1;
    p += 2;
    if (p > e) return e;
  }
}

// Bytes that matter when skipping a container of valid text.
struct ContainerStops {
  bool stop[256] = {};
  constexpr ContainerStops() {
    for (char c : {'"', '{', '[', '}', ']'}) stop[static_cast<unsigned char>(c)] = true;
  }
};
constexpr ContainerStops kContainerStops;

// Skips one value of text known to be valid: only quotes, escapes and
// brackets are looked at; with an index, a list or object in one step.
const char* skipTrusted(const char* p, const char* e, const Ends* ends = nullptr) {
  char c = *p;
  if (c == '"') return skipStringTrusted(p, e);
  if (c != '{' && c != '[') {
    while (p < e && !isWs(*p) && *p != ',' && *p != ']' && *p != '}') ++p;
    return p;
  }
  if (ends != nullptr) {
    if (const char* after = ends->after(p)) return after;
  }
  size_t depth = 0;
  while (p < e) {
    while (p < e && !kContainerStops.stop[static_cast<unsigned char>(*p)]) ++p;
    if (p >= e) break;
    c = *p;
    if (c == '"') {
      p = skipStringTrusted(p, e);
      continue;
    }
    if (c == '{' || c == '[') {
      depth++;
    } else if (--depth == 0) {
      return p + 1;
    }
    ++p;
  }
  return e;
}

// Walks the elements of the array that is all of `doc` (white space around
// it aside): `element(p, e)` reads the one at p and returns the position
// after it, or nullptr. False when doc is no such array or an element fails.
template <class ReadElement>
bool walkArray(std::string_view doc, ReadElement element) {
  const char* e = doc.data() + doc.size();
  const char* p = skipWs(doc.data(), e);
  if (p >= e || *p != '[') return false;
  p = skipWs(p + 1, e);
  if (p < e && *p == ']') return skipWs(p + 1, e) == e;
  for (;;) {
    if (p >= e) return false;
    p = element(p, e);
    if (p == nullptr) return false;
    p = skipWs(p, e);
    if (p >= e) return false;
    if (*p == ',') {
      p = skipWs(p + 1, e);
      continue;
    }
    if (*p == ']') return skipWs(p + 1, e) == e;
    return false;
  }
}

template <bool kTrusted>
bool parseArray(std::string_view doc, std::vector<std::string_view>* out,
                const Ends* ends = nullptr) {
  out->clear();
  return walkArray(doc, [&](const char* p, const char* e) -> const char* {
    const char* end = kTrusted ? skipTrusted(p, e, ends) : skipValue(p, e);
    if (end != nullptr) out->emplace_back(p, end - p);
    return end;
  });
}

// Parses the object at p (its opening brace) into `out`; returns the
// position after its closing brace, or nullptr.
template <bool kTrusted>
const char* parseObjectAt(const char* p, const char* e, std::vector<Member>* out,
                          const Ends* ends = nullptr) {
  out->clear();
  if (p >= e || *p != '{') return nullptr;
  p = skipWs(p + 1, e);
  if (p < e && *p == '}') return p + 1;
  for (;;) {
    if (p >= e || *p != '"') return nullptr;
    const char* ks = p;
    p = kTrusted ? skipStringTrusted(p, e) : skipValue(p, e);
    if (p == nullptr) return nullptr;
    std::string_view key(ks, p - ks);
    p = skipWs(p, e);
    if (p >= e || *p != ':') return nullptr;
    p = skipWs(p + 1, e);
    if (p >= e) return nullptr;
    const char* vs = p;
    p = kTrusted ? skipTrusted(p, e, ends) : skipValue(p, e);
    if (p == nullptr) return nullptr;
    out->push_back(Member{decodeString(key), std::string_view(vs, p - vs)});
    p = skipWs(p, e);
    if (p >= e) return nullptr;
    if (*p == ',') {
      p = skipWs(p + 1, e);
      continue;
    }
    if (*p == '}') return p + 1;
    return nullptr;
  }
}

template <bool kTrusted>
bool parseObject(std::string_view doc, std::vector<Member>* out, const Ends* ends = nullptr) {
  const char* e = doc.data() + doc.size();
  const char* p = parseObjectAt<kTrusted>(skipWs(doc.data(), e), e, out, ends);
  return p != nullptr && skipWs(p, e) == e;
}

}  // namespace

bool array(std::string_view doc, std::vector<std::string_view>* out) {
  return parseArray<false>(doc, out);
}

bool object(std::string_view doc, std::vector<Member>* out) {
  return parseObject<false>(doc, out);
}

Ends::Ends(std::string_view doc) : base_(doc.data()) {
  const char* p = doc.data();
  const char* e = p + doc.size();
  std::vector<size_t> open;  // indexes into spans_ of the open containers
  while (p < e) {
    while (p < e && !kContainerStops.stop[static_cast<unsigned char>(*p)]) ++p;
    if (p >= e) break;
    char c = *p;
    if (c == '"') {
      p = skipStringTrusted(p, e);
      continue;
    }
    size_t at = static_cast<size_t>(p - base_);
    if (c == '{' || c == '[') {
      open.push_back(spans_.size());
      spans_.emplace_back(at, at);
    } else if (!open.empty()) {
      spans_[open.back()].second = at + 1;
      open.pop_back();
    }
    ++p;
  }
}

const char* Ends::after(const char* p) const {
  if (p < base_) return nullptr;
  size_t at = static_cast<size_t>(p - base_);
  auto it = std::lower_bound(spans_.begin(), spans_.end(), at,
                             [](const std::pair<size_t, size_t>& s, size_t v) { return s.first < v; });
  if (it == spans_.end() || it->first != at || it->second <= at) return nullptr;
  return base_ + it->second;
}

bool arrayOfValid(std::string_view doc, std::vector<std::string_view>* out, const Ends* ends) {
  return parseArray<true>(doc, out, ends);
}

bool objectOfValid(std::string_view doc, std::vector<Member>* out, const Ends* ends) {
  return parseObject<true>(doc, out, ends);
}

bool objectListOfValid(std::string_view doc, std::vector<ObjectRow>* rows) {
  rows->clear();
  return walkArray(doc, [&](const char* p, const char* e) -> const char* {
    ObjectRow& row = rows->emplace_back();
    if (*p == 'n') {
      row.null = true;
      return p + 4;
    }
    return parseObjectAt<true>(p, e, &row.members);
  });
}

void sortMembers(std::vector<Member>* members) {
  auto& m = *members;
  auto less = [](const Member& a, const Member& b) { return a.name < b.name; };
  if (m.size() <= 32) {
    // Rows are small: a stable insertion sort without allocation.
    for (size_t i = 1; i < m.size(); i++) {
      if (!less(m[i], m[i - 1])) continue;
      Member tmp = std::move(m[i]);
      size_t j = i;
      for (; j > 0 && less(tmp, m[j - 1]); j--) m[j] = std::move(m[j - 1]);
      m[j] = std::move(tmp);
    }
  } else {
    std::stable_sort(m.begin(), m.end(), less);
  }
  size_t w = 0;
  for (size_t r = 0; r < m.size(); r++) {
    if (r + 1 < m.size() && m[r + 1].name == m[r].name) continue;  // a later one wins
    if (w != r) m[w] = std::move(m[r]);
    w++;
  }
  m.resize(w);
}

void appendName(std::string& out, std::string_view name) {
  bool plain = plainInner(name) && name.find('"') == std::string_view::npos &&
               name.find('\\') == std::string_view::npos;
  if (plain) {
    out += '"';
    out.append(name);
    out += '"';
  } else {
    out += jsontext::Quote(name);
  }
}

void appendCompact(std::string& out, std::string_view value) {
  const char* p = value.data();
  const char* e = p + value.size();
  while (p < e) {
    const char* run = p;
    while (p < e && !isWs(*p) && *p != '"') ++p;
    out.append(run, p - run);
    if (p >= e) break;
    if (*p == '"') {
      const char* q = skipValue(p, e);
      if (q == nullptr) q = e;  // not valid: keep the rest as it is
      appendStringToken(out, std::string_view(p, q - p));
      p = q;
    } else {
      ++p;  // insignificant white space
    }
  }
}

bool appendNormalized(std::string& out, std::string_view value) {
  bool ok = true;
  const Ends ends(value);
  auto open = [&ok, &ends](std::string_view v, bool, std::string& o, Container<bool>* c) {
    v = trim(v);
    if (v.empty()) {
      ok = false;
      return false;
    }
    switch (v[0]) {
      case 'n':
      case 't':
      case 'f':
        o.append(v);
        return false;
      case '"': {
        // Decoded and quoted again, as the encoder writes the decoded text:
        // invalid UTF-8 was read as U+FFFD and is written as that character.
        std::string_view inner = v.substr(1, v.size() - 2);
        if (inner.find('\\') == std::string_view::npos && plainInner(inner)) {
          o.append(v);
        } else {
          o += jsontext::Quote(decodeString(v));
        }
        return false;
      }
      case '[': {
        if (!arrayOfValid(v, &c->values, &ends)) {
          ok = false;
          return false;
        }
        o += '[';
        return true;
      }
      case '{': {
        if (!objectOfValid(v, &c->members, &ends)) {
          ok = false;
          return false;
        }
        sortMembers(&c->members);
        c->close = '}';
        o += '{';
        return true;
      }
      default:
        appendNumber(o, v);
        return false;
    }
  };
  writeNested(out, value, true, open);
  return ok;
}

}  // namespace kelvrin::jsontext::raw
