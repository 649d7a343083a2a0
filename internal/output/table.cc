#include "internal/output/table.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "internal/base/utf8.h"
#include "internal/jsontext/json.h"
#include "internal/tabwriter/tabwriter.h"
#include "internal/textfmt/controls.h"
#include "internal/textfmt/textfmt.h"

namespace kelvrin::output {

namespace {

using jsontext::Json;

constexpr std::string_view kEmDash = "\xE2\x80\x94";  // U+2014

// Tiers of whole field names (lower case).
const std::unordered_map<std::string, int>& exactTiers() {
  static const std::unordered_map<std::string, int> tiers = {
      {"id", 0},          {"name", 0},      {"title", 0},    {"slug", 0},       {"key", 0},
      {"date", 1},        {"created", 1},   {"updated", 1},  {"createdat", 1},  {"updatedat", 1},
      {"status", 2},      {"state", 2},     {"statuscode", 2},
      {"summary", 3},     {"description", 3}, {"price", 3},  {"amount", 3},     {"total", 3},
      {"cost", 3},        {"points", 3},    {"score", 3},
      {"type", 4},        {"kind", 4},      {"category", 4}, {"email", 4},      {"phone", 4},
      {"url", 4},
  };
  return tiers;
}

// Tiers of the last word of a field name.
const std::unordered_map<std::string, int>& wordTiers() {
  static const std::unordered_map<std::string, int> tiers = {
      {"id", 0},      {"name", 0},    {"title", 0},
      {"date", 1},    {"time", 1},
      {"status", 2},  {"state", 2},   {"code", 2},
      {"price", 3},   {"amount", 3},  {"total", 3},  {"cost", 3},
      {"summary", 3}, {"description", 3}, {"points", 3}, {"score", 3},
      {"type", 4},    {"kind", 4},    {"category", 4}, {"method", 4},
  };
  return tiers;
}

int fieldTier(const std::string& name) {
  std::string lower = utf8::ToLower(name);
  const auto& exact = exactTiers();
  if (auto it = exact.find(lower); it != exact.end()) return it->second;
  std::vector<std::string> words = splitCamelCase(lower);
  if (words.empty()) return 5;
  const auto& byWord = wordTiers();
  auto it = byWord.find(words.back());
  if (it == byWord.end()) return 5;
  return it->second + (words.size() > 1 ? 1 : 0);
}

bool isScalar(const Json& v) {
  return v.is_null() || v.is_boolean() || v.is_number() || v.is_string() ||
         jsontext::IsNumberText(v);
}

// Nested objects a cell looks into for a name; deeper ones show as JSON.
constexpr int kCellDepth = 32;
thread_local int cellDepth = 0;

// Compact JSON of a value in a cell (JSON escapes controls below U+0080;
// the C1 controls are escaped here).
std::string cellJSON(const Json& v) { return textfmt::EscapeControls(jsontext::Encode(v)); }

// Over 60 bytes: the first 57 (whole characters only) and "...".
std::string cut(std::string s, size_t limit, size_t keep) {
  if (s.size() <= limit) return s;
  std::string out(utf8::CutUTF8(s, keep));
  out += "...";
  return out;
}

const Json* member(const Json& row, const std::string& name) {
  if (!row.is_object()) return nullptr;
  auto it = row.find(name);
  return it == row.end() ? nullptr : &*it;
}

std::string cellOf(const Json& row, const std::string& name) {
  const Json* v = member(row, name);
  return v == nullptr ? std::string() : formatCellValue(*v);
}

// The text of the first candidate key the object holds (any case).
std::string findField(const Json& obj, std::initializer_list<std::string_view> candidates) {
  for (std::string_view want : candidates) {
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      if (utf8::EqualFold(it.key(), want)) return formatCellValue(it.value());
    }
  }
  return "";
}

std::string formatSingleObject(const Json& obj) {
  std::string s = findField(obj, {"name", "title", "label", "description"});
  if (s.empty()) s = findField(obj, {"id", "key", "code"});
  return s;
}

std::string formatObjectSummary(const Json& obj) {
  std::vector<std::string> parts;
  std::string qty = findField(obj, {"qty", "count", "quantity"});
  if (!qty.empty() && qty != "0") parts.push_back(qty + "x");
  std::string name = findField(obj, {"name", "title", "label", "description"});
  if (name.empty()) {
    for (const char* key : {"Side1", "side1", "Item", "item", "Product", "product"}) {
      auto it = obj.find(key);
      if (it == obj.end()) continue;
      if (it->is_object()) name = findField(*it, {"name", "title", "label"});
      if (!name.empty()) break;
    }
  }
  if (!name.empty()) parts.push_back(name);
  std::string size = findField(obj, {"sizename", "size_name"});
  if (size.empty()) size = findField(obj, {"catname", "cat_name", "category"});
  if (!size.empty()) {
    parts.emplace_back(kEmDash);
    parts.push_back(size);
  }
  std::string price = findField(obj, {"extprice", "price", "amount", "total"});
  if (!price.empty() && price != "0") parts.push_back("($" + price + ")");
  if (parts.empty()) return cut(cellJSON(obj), 80, 77);
  std::string out = "    ";
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out += ' ';
    out += parts[i];
  }
  return out;
}

std::string formatObjectArray(const Json& list) {
  std::string out;
  bool any = false;
  for (const auto& el : list) {
    if (!el.is_object()) continue;
    out += '\n';
    out += formatObjectSummary(el);
    any = true;
  }
  return any ? out : std::string();
}

// Below this magnitude a double holds every integer digit of the number it
// is read from, so two decimals of the double show the number's own digits
// left of the point.
constexpr double kExactIntegerDigits = 9007199254740992.0;  // 2^53

// The double nearest to a JSON number text, when the number is inside a
// double's range.
bool nearestDouble(const std::string& number, double* out) {
  const char* end = number.data() + number.size();
  auto r = std::from_chars(number.data(), end, *out);
  return r.ec == std::errc() && r.ptr == end;
}

// A whole number inside the int64 range as an integer, any other number
// with exactly two decimals of its double, correctly rounded, a tie held
// exactly going to the even digit (2.675 gives 2.67, 1.005 gives 1.00,
// 0.375 gives 0.38, 0.125 gives 0.12), wherever the double holds the
// number's integer digits: below 2^53, or where the double is exactly the
// number. Beyond that the two decimals are rounded on the number's own
// digits (1e23 gives its 24 digits and .00), never shown from a double that
// is another number. A number whose two-decimal form would be longer than
// 64 characters (1e300) keeps its own text, so no answer makes a cell grow
// without bound.
std::string formatNumber(const Json& v) {
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  double d = 0;
  std::string own;  // the number as written (a double: its shortest text)
  if (v.is_number_float()) {
    d = v.get<double>();
    own = jsontext::FormatDouble(d);
    if (!std::isfinite(d)) return own;
  } else {
    own = jsontext::NumberText(v);
    if (auto whole = jsontext::IntegerPart(own, 19); whole && jsontext::SameNumberText(*whole, own)) {
      int64_t i = 0;
      auto r = std::from_chars(whole->data(), whole->data() + whole->size(), i);
      if (r.ec == std::errc() && r.ptr == whole->data() + whole->size()) return std::to_string(i);
    }
    bool throughDouble = nearestDouble(own, &d) && std::fabs(d) < kExactIntegerDigits;
    if (!throughDouble && !jsontext::ExactDouble(own, &d)) {
      return jsontext::RoundedDecimals(own, 2, 64).value_or(own);
    }
  }
  // The int64 conversion is only defined inside the range.
  if (d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
    return std::to_string(static_cast<int64_t>(d));
  }
  char buf[400];
  int n = std::snprintf(buf, sizeof buf, "%.2f", d);
  return n > 0 && n <= 64 ? std::string(buf, static_cast<size_t>(n)) : own;
}

// Pads `s` with blanks to `width` columns (left-justified).
std::string padRight(const std::string& s, size_t width) {
  size_t n = utf8::DisplayWidth(s);
  return n >= width ? s : s + std::string(width - n, ' ');
}

std::string headerLabel(const std::string& name, bool color) {
  std::string upper = textfmt::EscapeControls(utf8::ToUpper(name));
  return color ? bold(upper) : upper;
}

Error printTableRows(Writer& w, const Json& rows, bool color) {
  std::vector<std::string> columns = prioritizeFields(rows[0], false);
  if (columns.size() > 6) columns.resize(6);
  std::string text;
  for (size_t i = 0; i < columns.size(); i++) {
    if (i > 0) text += '\t';
    text += headerLabel(columns[i], color);
  }
  text += '\n';
  for (const auto& row : rows) {
    for (size_t i = 0; i < columns.size(); i++) {
      if (i > 0) text += '\t';
      text += cellOf(row, columns[i]);
    }
    text += '\n';
  }
  // Cells and headings are escaped above; only the bold headings need the
  // styled road past the terminal filter.
  tabwriter::Writer aligned([&w, color](std::string_view bytes) {
    return color ? w.WriteStyled(bytes) : w.Write(bytes);
  });
  aligned.Write(text);
  return aligned.Flush();
}

Error printAutoCards(Writer& w, const Json& rows, bool color) {
  std::vector<std::string> fields = prioritizeFields(rows[0], true);
  // Labels line up on the columns they take as shown (escaped).
  size_t labelWidth = 0;
  for (const auto& f : fields) labelWidth = std::max(labelWidth, utf8::DisplayWidth(textfmt::EscapeControls(f)));
  std::string out;
  bool first = true;
  for (const auto& row : rows) {
    if (!first) out += '\n';
    first = false;
    if (fields.empty()) continue;
    out += headerLabel(fields[0], color);
    out += ' ';
    out += cellOf(row, fields[0]);
    if (fields.size() > 1) {
      std::string second = cellOf(row, fields[1]);
      if (!second.empty()) {
        out += ' ';
        out += kEmDash;
        out += ' ';
        out += second;
      }
    }
    out += '\n';
    for (size_t i = 2; i < fields.size(); i++) {
      std::string v = cellOf(row, fields[i]);
      if (v.empty() || v == "false" || v == "0" || v == "[]" || v == "null") continue;
      std::string label = textfmt::EscapeControls(fields[i]);
      if (v[0] == '\n') {
        out += "  " + label + ":" + v + "\n";
      } else {
        out += "  " + padRight(label + ":", labelWidth + 1) + "  " + v + "\n";
      }
    }
  }
  return color ? w.WriteStyled(out) : w.Write(out);
}

}  // namespace

bool wantsHumanTable(const Writer& w, const OutputOptions& opts) {
  if (opts.asJSON || opts.csv || opts.compact || opts.quiet || opts.plain ||
      !opts.selectFields.empty()) {
    return false;
  }
  return isTerminal(w);
}

std::vector<std::string> splitCamelCase(std::string_view s) {
  std::vector<std::string> words;
  std::string cur;
  char32_t prev = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t len = utf8::DecodeRune(s, i, &r);
    i += len;
    if (r == '_' || r == '-') {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
      prev = r;
      continue;
    }
    if (utf8::IsUpper(r) && utf8::IsLower(prev) && !cur.empty()) {
      words.push_back(std::move(cur));
      cur.clear();
    }
    utf8::AppendRune(cur, utf8::ToLowerRune(r));
    prev = r;
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

std::vector<std::string> prioritizeFields(const Json& row, bool skipEmpty) {
  struct Scored {
    std::string name;
    int tier;
    size_t index;
  };
  std::vector<Scored> scored;
  if (row.is_object()) {
    for (auto it = row.begin(); it != row.end(); ++it) {
      const Json& v = it.value();
      if (v.is_object() || v.is_array()) continue;
      if (skipEmpty && formatCellValue(v).empty()) continue;
      int tier = fieldTier(it.key());
      if (v.is_boolean() && tier >= 5) tier = 6;
      scored.push_back(Scored{it.key(), tier, scored.size()});
    }
  }
  std::sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    return a.tier != b.tier ? a.tier < b.tier : a.index < b.index;
  });
  std::vector<std::string> names;
  names.reserve(scored.size());
  for (auto& s : scored) names.push_back(std::move(s.name));
  return names;
}

std::string formatCellValue(const Json& v) {
  if (cellDepth >= kCellDepth) return cut(cellJSON(v), 60, 57);
  struct Nest {
    Nest() { cellDepth++; }
    ~Nest() { cellDepth--; }
  } nest;
  switch (v.type()) {
    case Json::value_t::null:
      return "";
    case Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return formatNumber(v);
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      if (s.size() >= 19 && s[4] == '-' && s[7] == '-' && s[10] == 'T') {
        return textfmt::EscapeControls(s.substr(0, 10));
      }
      return textfmt::EscapeControls(cut(s, 60, 57));
    }
    case Json::value_t::object:
      return formatSingleObject(v);
    case Json::value_t::array: {
      if (v.empty()) return "";
      if (v[0].is_object()) return formatObjectArray(v);
      std::string out;
      for (size_t i = 0; i < v.size(); i++) {
        if (i > 0) out += ", ";
        out += v[i].is_string() ? v[i].get<std::string>() : jsontext::Encode(v[i]);
      }
      return textfmt::EscapeControls(cut(std::move(out), 60, 57));
    }
    case Json::value_t::binary:
      if (jsontext::IsNumberText(v)) return formatNumber(v);
      return cut(cellJSON(v), 60, 57);
    default:
      return cut(cellJSON(v), 60, 57);
  }
}


Error printAutoTable(Writer& w, const Json& rows, bool color) {
  if (!rows.is_array() || rows.empty()) return Error();
  const Json& first = rows[0];
  size_t fields = first.is_object() ? first.size() : 0;
  size_t scalars = 0;
  if (first.is_object()) {
    for (const auto& v : first) scalars += isScalar(v) ? 1 : 0;
  }
  if (fields <= 8 && scalars + 2 >= fields) return printTableRows(w, rows, color);
  return printAutoCards(w, rows, color);
}

}  // namespace kelvrin::output
