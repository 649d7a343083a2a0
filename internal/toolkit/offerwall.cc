/*
 * Builds and checks the inputs of the hosted offerwall page: the per-user URL with its uid and
 * token query, parsing of key=value flag entries, validation of the optional iframe parameters and
 * colors, and the HTML and script escaping that the generators use. The URL builder and the iframe
 * validator share one user-id rule: a byte limit plus a set of forbidden characters. The builder
 * stops at the first broken rule with a usage error, while the validator collects every problem as
 * text. All functions are stateless and can be called in any order.
 */
#include "internal/toolkit/offerwall.h"

#include "internal/base/strings.h"
#include "internal/cmdcore/errors.h"
#include "internal/textfmt/textfmt.h"
#include "internal/toolkit/endpoints_const.h"

namespace kelvrin::toolkit {

namespace {

// Counted in bytes, not characters, because size() is used: a user id of 100 three-byte characters
// is 300 bytes and fails.
constexpr size_t kMaxUIDBytes = 255;
constexpr std::string_view kForbiddenUIDChars = "%$*&#";

bool hasForbiddenUIDChar(std::string_view uid) {
  return uid.find_first_of(kForbiddenUIDChars) != std::string_view::npos;
}

// Pairs a parameter name, used only in problem messages, with its allowed spellings, which are
// matched ignoring case.
struct enumParam {
  std::string_view name;
  std::vector<std::string_view> allowed;
};

}  // namespace

Result<std::string> kelvrinOfferwallURL(std::string_view uid, std::string_view token,
                                        const std::map<std::string, std::string>& extras) {
  // Checks run in this order and stop at the first failure. So an empty uid with an empty token
  // reports only the uid, and "50%" with an empty token reports the forbidden character rather
  // than the token.
  if (uid.empty()) return cmdcore::usageErr(Error("--uid is required"));
  if (uid.size() > kMaxUIDBytes) return cmdcore::usageErr(Error("--uid must be 255 characters or fewer"));
  if (hasForbiddenUIDChar(uid)) return cmdcore::usageErr(Error("--uid must not contain any of: % $ * & #"));
  if (token.empty()) return cmdcore::usageErr(Error("--token is required"));

  textfmt::QueryValues query;
  query["uid"] = {std::string(uid)};
  query["token"] = {std::string(token)};
  // Extras are written after uid and token, so an extra named uid or token replaces them. Entries
  // with an empty key or an empty value are dropped.
  for (const auto& [key, value] : extras) {
    if (key.empty() || value.empty()) continue;
    query[key] = {value};
  }
  // Spaces encode as + and / as %2F, and keys come out sorted. For example, uid "John Doe" with
  // token "t/k" gives "/?token=t%2Fk&uid=John+Doe".
  return std::string(kOfferwallOrigin) + "/?" + textfmt::EncodeQuery(query);
}

Result<std::map<std::string, std::string>> parseKeyValueList(const std::vector<std::string>& entries) {
  std::map<std::string, std::string> out;
  for (const std::string& entry : entries) {
    // Splits at the first '=' only, so " a = b=c " yields key a and value b=c after trimming. A
    // later duplicate key overwrites an earlier one.
    size_t eq = entry.find('=');
    if (eq == std::string::npos) return cmdcore::usageErr(Error("--param values must be key=value"));
    std::string key(strings::TrimSpace(std::string_view(entry).substr(0, eq)));
    std::string value(strings::TrimSpace(std::string_view(entry).substr(eq + 1)));
    // Checked after trimming, so " =v" fails while "k=  " gives k with an empty value. One bad
    // entry fails the whole list.
    if (key.empty()) return cmdcore::usageErr(Error("--param values must be key=value"));
    out[key] = value;
  }
  return out;
}

std::vector<std::string> validateIframeValues(std::string_view uid, std::string_view theme,
                                              std::string_view os, std::string_view sdk,
                                              std::string_view maidType) {
  std::vector<std::string> problems;
  // Both uid checks run only for a non-empty uid, and both can report together, length first.
  if (!uid.empty()) {
    if (uid.size() > kMaxUIDBytes) problems.push_back("uid exceeds 255 characters");
    if (hasForbiddenUIDChar(uid)) problems.push_back("uid contains forbidden characters: %, $, *, &, #");
  }
  const std::pair<std::string_view, enumParam> checks[] = {
      {theme, {"theme", {"LIGHT", "DARK"}}},
      {os, {"os", {"android", "ios", "desktop"}}},
      {sdk, {"sdk", {"IFRAME", "TAB"}}},
      {maidType, {"maid-type", {"GAID", "IDFA"}}},
  };
  // Empty values are skipped. Otherwise the value must equal one allowed spelling ignoring case,
  // so "light" passes for theme. The allowed list is joined on every pass but appears only in a
  // failure message.
  for (const auto& [value, param] : checks) {
    if (value.empty()) continue;
    bool ok = false;
    std::string joined;
    for (std::string_view a : param.allowed) {
      if (strings::EqualFold(a, value)) ok = true;
      if (!joined.empty()) joined += ", ";
      joined += a;
    }
    if (!ok) problems.push_back(std::string(param.name) + " must be one of " + joined);
  }
  return problems;
}

bool validColor(std::string_view value) {
  if (value.empty()) return true;
  // Accepts # followed by exactly three or six hex digits. "#ffff" has size five, so it falls
  // through to the gradient test, which also rejects it.
  if (value[0] == '#' && (value.size() == 4 || value.size() == 7)) {
    bool hex = true;
    for (char c : value.substr(1)) hex = hex && strings::IsHexDigit(c);
    if (hex) return true;
  }
  constexpr std::string_view kGradient = "linear-gradient(";
  // 16 is the prefix length, so "linear-gradient(" alone passes the size and prefix tests but
  // fails because its last byte is not ')'. The text between the parentheses is not examined.
  return value.size() >= 16 && value.substr(0, kGradient.size()) == kGradient && value.back() == ')';
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  // The input size is only a lower bound, since each escape grows the text; bytes other than the
  // five listed are copied unchanged.
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string jsLiteral(const std::variant<std::string, bool>& value) {
  // A bool becomes the bare word true or false. Any string goes through QuoteJS, which wraps it in
  // double quotes and backslash-escapes quotes and backslashes.
  if (const bool* b = std::get_if<bool>(&value)) return *b ? "true" : "false";
  return textfmt::QuoteJS(std::get<std::string>(value));
}

}  // namespace kelvrin::toolkit
