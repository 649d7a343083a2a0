/*
 * Checks an onboarding plan field by field and returns the error of the first rule it breaks.
 * Plan::Validate works through the fields in a fixed order, using helpers for identifiers, bounded
 * text, public HTTPS URLs, fixed-point decimal strings and pinned releases. The regular
 * expressions live in function-local statics, so each is compiled on first use and then shared by
 * every later call.
 */
#include "internal/onboarding/validate.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <cctype>
#include <cstring>
#include <string>

#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/onboarding/documents.h"

namespace kelvrin::onboarding {
namespace {

// The expressions are compiled once; FullMatch anchors them at both ends of
// the whole text, so a final line break never counts as the end.
const RE2& IdentifierForm() {
  // An identifier is 1 to 80 bytes of ASCII letters, digits, underscores and hyphens.
  static const RE2 re("[A-Za-z0-9_-]{1,80}");
  return re;
}
// Used with PartialMatch, so one letter or digit anywhere is enough; this rules out identifiers
// like "---" or "__".
const RE2& HasAlnum() {
  static const RE2 re("[A-Za-z0-9]");
  return re;
}
const RE2& DecimalForm() {
  // Leading zeros are refused except for a lone 0, the whole part has at most ten digits and any
  // fraction has one to six digits: "0.5" and "12" match, while "01", "1." and ".5" do not.
  static const RE2 re("(0|[1-9][0-9]{0,9})(\\.[0-9]{1,6})?");
  return re;
}
const RE2& RevisionForm() {
  static const RE2 re("[a-f0-9]{40}");
  return re;
}
const RE2& DigestForm() {
  static const RE2 re("[a-f0-9]{64}");
  return re;
}
const RE2& VersionForm() {
  // Three dot-separated digit runs with an optional hyphen suffix, e.g. "1.2.3-rc.1"; a "+build"
  // suffix does not match.
  static const RE2 re("[0-9]+\\.[0-9]+\\.[0-9]+(?:-[A-Za-z0-9.-]+)?");
  return re;
}

// The text after the host must be empty, or a colon followed only by ASCII digits.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool HostChar(unsigned char c) {
  if (c >= 0x80) return true;  // UTF-8 of an internationalised name
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr would also find the string's terminating NUL for a zero byte, so that byte is excluded
  // explicitly.
  return std::strchr("-._~!$&'()*+,;=", c) != nullptr && c != '\0';
}

bool ValidPercentEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // A '%' needs two more bytes after it: in "%4" (size 2) i+2 is 2, which is not below the size,
    // so it fails.
    if (i + 2 >= s.size()) return false;
    if (!std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      return false;
    }
    // Skips the two hex digits, so in "%2541" only the first '%' is checked as an escape.
    i += 2;
  }
  return true;
}

// Is a v4 address (in network order) global and public?
bool PublicIPv4(const unsigned char a[4]) {
  if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) return false;  // unspecified
  if (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255) return false;  // broadcast
  if (a[0] == 127) return false;                                   // loopback
  if (a[0] >= 224 && a[0] <= 239) return false;                    // multicast
  if (a[0] == 169 && a[1] == 254) return false;                    // link-local
  if (a[0] == 10) return false;                                    // private
  // The mask keeps the high nibble, so every second byte from 16 through 31 (172.16 to 172.31) is
  // refused.
  if (a[0] == 172 && (a[1] & 0xF0) == 16) return false;            // private
  if (a[0] == 192 && a[1] == 168) return false;                    // private
  return true;
}

bool PublicIPv6(const unsigned char a[16]) {
  static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  // An IPv4-mapped address (::ffff:a.b.c.d) is judged by the IPv4 rules applied to its last four
  // bytes.
  if (std::memcmp(a, kMappedPrefix, 12) == 0) return PublicIPv4(a + 12);
  bool zero = true;
  for (int i = 0; i < 15; ++i) zero = zero && a[i] == 0;
  if (zero && (a[15] == 0 || a[15] == 1)) return false;  // unspecified, loopback
  if (a[0] == 0xFF) return false;                        // multicast
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return false;  // link-local
  // The mask drops the lowest bit, so both fc and fd first bytes are refused.
  if ((a[0] & 0xFE) == 0xFC) return false;                // unique local fc00::/7
  return true;
}

}  // namespace

bool validID(std::string_view text) {
  if (!RE2::FullMatch(text, IdentifierForm())) return false;
  if (!RE2::PartialMatch(text, HasAlnum())) return false;
  // The identifier is lower-cased and must not begin with kWorkspaceKeyPrefix.
  return strings::ToLower(text).rfind(kWorkspaceKeyPrefix, 0) != 0;
}

bool safeText(std::string_view text, size_t max_bytes) {
  // The limit is in bytes, checked before any decoding.
  if (text.size() > max_bytes) return false;
  bool blank = true;
  for (size_t i = 0; i < text.size();) {
    char32_t r;
    i += utf8::DecodeRune(text, i, &r);
    // C0 controls, DEL and the C1 controls are refused.
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) return false;
    if (!utf8::IsSpace(r)) blank = false;
  }
  // Empty text and text of white space only are both refused.
  return !blank;
}

bool PublicURL(std::string_view text) {
  // No query or fragment marker anywhere.
  if (text.find_first_of("?#") != std::string_view::npos) return false;
  // Control characters make the address unparseable (this also covers the
  // carriage return, line feed and tab rule).
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return false;
  }
  // A scheme of "https" in any letter case.
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || strings::ToLower(text.substr(0, colon)) != "https") return false;
  std::string_view rest = text.substr(colon + 1);
  // An authority with a host and no user information.
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  size_t slash = rest.find('/');
  // The authority runs up to the first slash; the path keeps that slash and is the only part
  // checked for percent escapes.
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (!ValidPercentEscapes(path)) return false;
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view hostname;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    if (!ValidOptionalPort(authority.substr(close + 1))) return false;
    hostname = authority.substr(1, close - 1);
  } else {
    // The last colon splits off the port, as in "a.example:443".
    size_t last = authority.rfind(':');
    if (last != std::string_view::npos) {
      if (!ValidOptionalPort(authority.substr(last))) return false;
      hostname = authority.substr(0, last);
    } else {
      hostname = authority;
    }
    for (char c : hostname) {
      if (!HostChar(static_cast<unsigned char>(c))) return false;
    }
  }
  if (authority.empty() || hostname.empty()) return false;
  // No local names.
  std::string host = strings::ToLower(hostname);
  // Local names are refused after lower-casing, so "LOCALHOST" or "a.LOCAL" fails too.
  if (host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local") ||
      host.ends_with(".internal")) {
    return false;
  }
  // An address literal must be a global, public address.
  unsigned char addr[16];
  // A host that parses as a dotted IPv4 literal is decided by the address rules alone, with no
  // dotted-name check.
  if (inet_pton(AF_INET, host.c_str(), addr) == 1) return PublicIPv4(addr);
  if (inet_pton(AF_INET6, host.c_str(), addr) == 1) return PublicIPv6(addr);
  // Otherwise a dotted name that does not end with a dot.
  return host.find('.') != std::string::npos && host.back() != '.';
}

bool positiveDecimal(std::string_view text, int64_t bound, bool zero_allowed) {
  if (!RE2::FullMatch(text, DecimalForm())) return false;
  // The form bounds the value below 10^10 with at most 6 decimals, so the
  // value in millionths fits a 64-bit integer exactly.
  int64_t micros = 0;
  // Builds the value in millionths: "12.5" gives 12 × 1000000 = 12000000, plus 5 × 100000, for
  // 12500000.
  size_t point = text.find('.');
  std::string_view whole = text.substr(0, point);
  for (char c : whole) micros = micros * 10 + (c - '0');
  micros *= 1000000;
  if (point != std::string_view::npos) {
    std::string_view frac = text.substr(point + 1);
    int64_t scale = 100000;
    for (char c : frac) {
      micros += (c - '0') * scale;
      scale /= 10;
    }
  }
  if (micros < 0) return false;
  if (micros == 0 && !zero_allowed) return false;
  // With bound 100, "100.000001" gives 100000001, which is above 100000000, so it fails; bound
  // 1000000000 scales to 10^15, well inside int64.
  return micros <= bound * 1000000;
}

bool IsSourceRevision(std::string_view text) { return RE2::FullMatch(text, RevisionForm()); }
bool IsSHA256(std::string_view text) { return RE2::FullMatch(text, DigestForm()); }

// All three fields must match; a valid version alone is not enough.
bool Release::Pinned() const {
  return RE2::FullMatch(version, VersionForm()) && IsSourceRevision(source_revision) &&
         IsSHA256(artifact_sha256);
}

Error Plan::Validate() const {
  // Each rule returns at once, so a plan reports only its first broken rule in this order.
  if (schema_version != "1") return Error("unsupported schema_version");
  if (!validID(setup_id) || !validID(workspace_id)) {
    return Error("setup_id and workspace_id must be non-secret identifiers");
  }
  if (app.mode != "existing" && app.mode != "create") {
    return Error("app.mode must be existing or create");
  }
  // Existing mode needs a valid id and an empty name; create mode is the reverse.
  if (app.mode == "existing" && (!validID(app.id) || !app.name.empty())) {
    return Error("existing app requires its exact id and no create name");
  }
  if (app.mode == "create" && (!app.id.empty() || !safeText(app.name, 100))) {
    return Error("create requires a bounded app name and no existing id");
  }
  if (!app.product_url.empty() && !PublicURL(app.product_url)) {
    return Error("product_url must be a public HTTPS URL without credentials, query or fragment");
  }
  if (environment != "staging" && environment != "production") {
    return Error("environment must be staging or production");
  }
  // Onboarding accepts exactly one integration and recipe pair.
  if (integration != "iframe" || recipe != "iframe-node-sqlite-v1") {
    return Error("recipe is not supported in onboarding v1");
  }
  if (provisioning != "dashboard" && provisioning != "helper") {
    return Error("provisioning must be dashboard or helper");
  }
  // Each choice is compared with the ones before it, so ["offers","offers"] fails at index 1; an
  // empty list skips the loop and is refused just after it.
  for (size_t i = 0; i < demand.size(); ++i) {
    bool known = demand[i] == "offers" || demand[i] == "surveys";
    bool repeated = false;
    for (size_t j = 0; j < i; ++j) repeated = repeated || demand[j] == demand[i];
    if (!known || repeated) return Error("demand must contain unique offers/surveys choices");
  }
  if (demand.empty()) return Error("at least one demand choice is required");
  if (!safeText(currency.label, 80)) {
    return Error("currency label is required and must be bounded");
  }
  if (!positiveDecimal(currency.base_units_per_usd, 1000000000, false)) {
    return Error("base_units_per_usd must be a positive decimal string within bounds");
  }
  // The share is optional: an empty string skips the check, and otherwise 0 through 100 is
  // allowed.
  if (!currency.user_reward_share_percent.empty() &&
      !positiveDecimal(currency.user_reward_share_percent, 100, true)) {
    return Error("user_reward_share_percent must be a decimal string from 0 through 100");
  }
  if (currency.scale < 0 || currency.scale > 6 ||
      (currency.rounding != "floor" && currency.rounding != "exact")) {
    return Error("currency scale or rounding is unsupported");
  }
  if (!PublicURL(callback.url)) {
    return Error("callback URL must be public HTTPS without credentials, query or fragment");
  }
  if (callback.reconciliation_policy != "review" &&
      callback.reconciliation_policy != "full-reversal") {
    return Error("reconciliation policy must be review or full-reversal");
  }
  // The unreleased form needs both strings to be exactly "unreleased" and an empty digest; any mix
  // with pinned values fails.
  bool unreleased = release.version == "unreleased" && release.source_revision == "unreleased" &&
                    release.artifact_sha256.empty();
  if (!release.Pinned() && !unreleased) {
    return Error("release must be an exact version/revision/digest or explicitly unreleased");
  }
  return Error();
}

}  // namespace kelvrin::onboarding
