/*
 * Fetches, verifies and reads a signed self-update manifest, then decides whether the installed
 * program should move to the release it names. fetchAutoUpdateManifest collects a size-capped body
 * and passes it to verifyAutoUpdateManifest, which checks an Ed25519 signature over the decoded
 * "signed" payload before parsing that payload into an autoUpdateManifest. The fetch then checks
 * the version strings and where any redirect ended up. Version strings are split into build
 * metadata, pre-release identifiers and dot-separated numbers, and compareAutoUpdateVersions
 * orders them. autoUpdateMoveFor combines that order with ForceUpdateFrom to choose no move, a
 * forward move or a forced one.
 */
#include "internal/selfupdate/manifest.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/base/base64.h"
#include "internal/base/strings.h"
#include "internal/base/crypto_api.h"
#include "internal/jsontext/json.h"
#include "internal/selfupdate/fetch.h"
#include "internal/selfupdate/settings.h"
#include "internal/selfupdate/urls.h"

namespace kelvrin::selfupdate {
namespace {

// A member that is absent or null leaves the field empty; any other type
// than a string is an error.
void ReadString(const nlohmann::json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  *out = it->get<std::string>();
}

// ASCII letters and digits only, with no dependence on the current locale.
bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

// Uses the URL-safe alphabet with no padding; an empty optional means the text could not be
// decoded.
std::optional<std::string> DecodeBase64URL(std::string_view text) {
  return base::DecodeBase64(text, base::Base64Alphabet::kURL, base::Base64Padding::kNone);
}

Result<autoUpdateManifest> verifyAutoUpdateManifest(std::string_view body, std::string_view publicKey) {
  if (publicKey.empty()) return Error("missing embedded update public key");
  auto env = jsontext::Decode(body);
  if (!env.ok()) return env.error();
  std::string signedText, signatureText;
  // ReadString throws when a member is not a string, so the throw becomes an envelope error
  // instead of escaping.
  try {
    if (!env->is_object()) return Error("update manifest envelope is not a JSON object");
    ReadString(*env, "signed", &signedText);
    ReadString(*env, "signature", &signatureText);
  } catch (const std::exception& e) {
    return Error(std::string("update manifest envelope: ") + e.what());
  }
  auto key = DecodeBase64URL(publicKey);
  // An Ed25519 public key is 32 raw bytes, so any other decoded length is rejected before
  // verification.
  if (!key || key->size() != 32) return Error("invalid embedded update public key");
  auto payload = DecodeBase64URL(signedText);
  if (!payload) return Error("invalid signed manifest encoding");
  auto signature = DecodeBase64URL(signatureText);
  if (!signature) return Error("invalid update manifest signature");
  // The result separates a verifier failure (error) from a signature mismatch (false); both reject
  // the manifest, and the payload is parsed only after a true result.
  auto ok = base::Ed25519Verify(*key, *payload, *signature);
  if (!ok.ok()) return ok.error();
  if (!*ok) return Error("invalid update manifest signature");
  auto doc = jsontext::Decode(*payload);
  if (!doc.ok() || !doc->is_object()) return Error("invalid signed manifest payload");
  autoUpdateManifest m;
  // The hex SHA-256 of the exact signed bytes is recorded, so two manifests with the same bytes
  // get the same PayloadSHA256.
  base::Sha256Stream digest;
  digest.Update(*payload);
  auto hex = digest.HexDigest();
  if (!hex.ok()) return hex.error();
  m.PayloadSHA256 = std::move(*hex);
  try {
    const auto& j = *doc;
    ReadString(j, "version", &m.Version);
    ReadString(j, "binaryName", &m.BinaryName);
    ReadString(j, "deprecationMessage", &m.DeprecationMessage);
    ReadString(j, "forceUpdateFrom", &m.ForceUpdateFrom);
    ReadString(j, "skillName", &m.SkillName);
    // An absent or null "artifacts" member leaves the list empty. A non-array, or an element that
    // is not an object, throws into the catch below and is reported as a bad payload.
    if (auto it = j.find("artifacts"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) throw std::runtime_error("artifacts");
      for (const auto& a : *it) {
        if (!a.is_object()) throw std::runtime_error("artifact");
        autoUpdateArtifact art;
        ReadString(a, "platform", &art.Platform);
        ReadString(a, "url", &art.URL);
        ReadString(a, "sha256", &art.SHA256);
        m.Artifacts.push_back(std::move(art));
      }
    }
  } catch (const std::exception&) {
    return Error("invalid signed manifest payload");
  }
  if (!safeAutoUpdateDeprecationMessage(m.DeprecationMessage)) {
    return Error("invalid signed manifest deprecation message");
  }
  return m;
}

Result<FetchedManifest> fetchAutoUpdateManifest(const std::string& manifestURL, const std::string& releaseBase,
                                                const std::string& ca_file) {
  cliutil::URLParts murl;
  // A URL without a scheme is refused before any request is made.
  if (!cliutil::ParseURL(manifestURL, &murl) || murl.scheme.empty()) return Error("invalid configured update URL");
  std::string body;
  FetchOptions opts;
  opts.timeout = std::chrono::seconds(5);
  opts.ca_file = ca_file;
  opts.origin = releaseBase;
  bool too_large = false;
  // The body never holds more than kMaxManifestBytes + 1 bytes, so room cannot underflow. With a
  // limit of 100, a body of 98 bytes and a 10-byte piece, room is 3, the body reaches 101 and the
  // sink flags it as too large.
  opts.sink = [&](std::string_view piece) -> Error {
    size_t room = kMaxManifestBytes + 1 - body.size();
    body.append(piece.substr(0, room));
    if (body.size() > kMaxManifestBytes) {
      too_large = true;
      return Error("manifest exceeds size limit");
    }
    return Error();
  };
  auto res = Fetch(manifestURL, opts);
  if (!res.ok()) return res.error();
  if (res->status != 200) return Error("manifest returned " + res->status_line);
  // The flag makes the size check hold whatever way Fetch passes on the sink's error.
  if (too_large) return Error("manifest exceeds size limit");
  auto m = verifyAutoUpdateManifest(body, Settings().autoUpdatePublicKey);
  if (!m.ok()) return m.error();
  if (!safeAutoUpdateVersion(m->Version)) return Error("manifest has an unsafe release version");
  // ForceUpdateFrom is optional and is checked only when the manifest sets it.
  if (!m->ForceUpdateFrom.empty() && !safeAutoUpdateVersion(m->ForceUpdateFrom)) {
    return Error("manifest has an unsafe force-update source");
  }
  cliutil::URLParts final;
  // final_url is where the response came from after redirects. It must not drop from https and
  // must stay on releaseBase's origin.
  if (res->final_url.empty() || !cliutil::ParseURL(res->final_url, &final) || final.scheme.empty()) {
    return Error("manifest response has no final URL");
  }
  if (murl.scheme == "https" && final.scheme != "https") return Error("update redirect downgraded HTTPS");
  cliutil::URLParts base;
  if (!cliutil::ParseURL(releaseBase, &base) || !sameAutoUpdateReleaseOrigin(res->final_url, base)) {
    return Error("update redirect left the release origin");
  }
  return FetchedManifest{std::move(*m), res->final_url};
}

bool safeAutoUpdateVersion(std::string_view v) {
  // Allows letters, digits, ".", "_", "+" and "-", starting with a letter or digit and never
  // containing "..". "1.2.3-rc.1+b5" passes and "../x" fails.
  if (v.empty() || v.size() > kMaxAutoUpdateVersion) return false;
  if (v == "." || v == ".." || v.find("..") != std::string_view::npos) return false;
  if (!IsAlnum(v[0])) return false;
  for (char c : v) {
    if (!IsAlnum(c) && c != '.' && c != '_' && c != '+' && c != '-') return false;
  }
  return true;
}

bool safeAutoUpdateBinaryName(std::string_view name) {
  // Allows lowercase letters, digits and inner hyphens only. "my-tool" passes, while "-x" and
  // "Tool" fail.
  if (name.empty() || name.size() > kMaxAutoUpdateName) return false;
  if (name.front() == '-' || name.back() == '-') return false;
  for (char c : name) {
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

namespace {

// Dot-separated decimal numbers, each fitting in 64 bits (leading zeros
// allowed).
std::optional<std::vector<uint64_t>> ReadNumbers(std::string_view v) {
  if (v.empty()) return std::nullopt;
  std::vector<uint64_t> out;
  size_t start = 0;
  while (true) {
    size_t dot = v.find('.', start);
    std::string_view part = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty part rejects a leading, trailing or doubled dot, as in ".1", "1." or "1..2".
    if (part.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      uint64_t d = static_cast<uint64_t>(c - '0');
      // n * 10 + d fits exactly when n <= (UINT64_MAX - d) / 10. "18446744073709551615" is
      // accepted and "18446744073709551616" is rejected.
      if (n > (UINT64_MAX - d) / 10) return std::nullopt;
      n = n * 10 + d;
    }
    out.push_back(n);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Dot-separated non-empty identifiers of letters, digits, "-" and "_".
std::optional<std::vector<std::string>> ReadIdentifiers(std::string_view v) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t dot = v.find('.', start);
    std::string_view part = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty input gives one empty part and fails, so "1.0.0-" and "1.0.0+" are not versions.
    if (part.empty()) return std::nullopt;
    for (char c : part) {
      if (!IsAlnum(c) && c != '-' && c != '_') return std::nullopt;
    }
    out.emplace_back(part);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

// Pre-release identifiers: numbers by value (of any length), below words,
// which go by their bytes.
int CompareIdentifier(std::string_view a, std::string_view b) {
  bool na = AllDigits(a), nb = AllDigits(b);
  // A numeric identifier always sorts before a word, whatever their bytes.
  if (na != nb) return na ? -1 : 1;
  if (na) {
    // Leading zeros are stripped, and min clamps npos so "000" becomes empty like "0". After that,
    // a longer digit string is the larger number, and equal lengths compare correctly byte by
    // byte. "10" beats "9" and "007" equals "7".
    a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
    b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  }
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

std::optional<std::vector<uint64_t>> numericAutoUpdateVersion(std::string_view v) {
  // Accepts an optional leading "v" followed by dot-separated numbers only, so "v1.2.3" gives [1,
  // 2, 3] and "1.2.3-rc" gives nothing.
  if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
  return ReadNumbers(v);
}

std::optional<autoUpdateVersionOrder> readAutoUpdateVersion(std::string_view v) {
  if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
  autoUpdateVersionOrder out;
  // "+" is split off first so a "-" inside build metadata is not taken as a pre-release.
  // "v1.2.0-rc.1+build-7" gives release [1, 2, 0] and pre-release ["rc", "1"].
  if (size_t plus = v.find('+'); plus != std::string_view::npos) {
    // Build metadata is read past: it names a build, not a place in the
    // order.
    if (!ReadIdentifiers(v.substr(plus + 1))) return std::nullopt;
    v = v.substr(0, plus);
  }
  if (size_t dash = v.find('-'); dash != std::string_view::npos) {
    auto pre = ReadIdentifiers(v.substr(dash + 1));
    if (!pre) return std::nullopt;
    out.prerelease = std::move(*pre);
    v = v.substr(0, dash);
  }
  auto release = ReadNumbers(v);
  if (!release) return std::nullopt;
  out.release = std::move(*release);
  return out;
}

int compareAutoUpdateVersions(const autoUpdateVersionOrder& a, const autoUpdateVersionOrder& b) {
  // A missing release number counts as zero, so "1.2" and "1.2.0" compare equal.
  size_t n = std::max(a.release.size(), b.release.size());
  for (size_t i = 0; i < n; i++) {
    uint64_t x = i < a.release.size() ? a.release[i] : 0;
    uint64_t y = i < b.release.size() ? b.release[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  // A pre-release comes before its release.
  if (a.prerelease.empty() != b.prerelease.empty()) return a.prerelease.empty() ? 1 : -1;
  // Shared identifiers decide first; if all match, the longer list is later, so "rc.1" comes
  // before "rc.1.1".
  for (size_t i = 0; i < a.prerelease.size() && i < b.prerelease.size(); i++) {
    if (int c = CompareIdentifier(a.prerelease[i], b.prerelease[i])) return c;
  }
  if (a.prerelease.size() != b.prerelease.size()) return a.prerelease.size() < b.prerelease.size() ? -1 : 1;
  return 0;
}

namespace {

// Whether `next` is a later release than `current`, both read by the one
// version reader. A pre-release is offered only to an installation that
// runs a pre-release itself: a release installation never moves onto one.
bool LaterVersion(std::string_view current, std::string_view next) {
  auto a = readAutoUpdateVersion(current);
  auto b = readAutoUpdateVersion(next);
  if (!a || !b) return false;
  if (!b->prerelease.empty() && a->prerelease.empty()) return false;
  return compareAutoUpdateVersions(*a, *b) < 0;
}

}  // namespace

bool shouldApplyAutoUpdate(std::string_view current, std::string_view next, std::string_view forceFrom) {
  // Identical strings never apply, even when forceFrom names them. A forceFrom match applies
  // whatever the order, so current "2.0.0", next "1.9.0" and forceFrom "2.0.0" give true.
  if (current.empty() || next.empty()) return false;
  if (current == next) return false;
  if (!forceFrom.empty() && forceFrom == current) return true;
  return LaterVersion(current, next);
}

autoUpdateMove autoUpdateMoveFor(std::string_view installedName, std::string_view current,
                                 const autoUpdateManifest& m) {
  // An unsafe binary name blocks every move, including a later version.
  if (!safeAutoUpdateBinaryName(m.BinaryName)) return autoUpdateMove::kNone;
  if (current.empty() || m.Version.empty()) return autoUpdateMove::kNone;
  // Forward only, whatever the name: a signed manifest carries no expiry,
  // so one that could go back or across once could be served again for
  // ever. The only way back or across is one that names the installed
  // version as the one it moves from, and that way is taken once (the
  // background run keeps which versions were left so).
  if (LaterVersion(current, m.Version)) return autoUpdateMove::kForward;
  // The match is on the exact string, so "v1.0" does not match "1.0" here, although the version
  // reader treats them as equal.
  if (m.ForceUpdateFrom.empty() || m.ForceUpdateFrom != current) return autoUpdateMove::kNone;
  // The same version under the same name leaves nothing to do; the same version under a different
  // name is still a forced move.
  if (m.Version == current && m.BinaryName == installedName) return autoUpdateMove::kNone;
  return autoUpdateMove::kForced;
}

bool shouldApplyAutoUpdateManifest(std::string_view installedName, std::string_view current,
                                   const autoUpdateManifest& m) {
  // True for both forward and forced moves.
  return autoUpdateMoveFor(installedName, current, m) != autoUpdateMove::kNone;
}

const autoUpdateArtifact* autoUpdateArtifactForPlatform(const autoUpdateManifest& m) {
  // Returns the first "linux-x64" artifact, or null if there is none. The pointer refers into
  // m.Artifacts and is usable only while m and its list are unchanged.
  for (const auto& a : m.Artifacts) {
    if (a.Platform == "linux-x64") return &a;
  }
  return nullptr;
}

}  // namespace kelvrin::selfupdate
