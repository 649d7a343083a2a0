#include "internal/selfupdate/manifest.h"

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

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::optional<std::string> DecodeBase64URL(std::string_view text) {
  return base::DecodeBase64(text, base::Base64Alphabet::kURL, base::Base64Padding::kNone);
}

Result<autoUpdateManifest> verifyAutoUpdateManifest(std::string_view body, std::string_view publicKey) {
  if (publicKey.empty()) return Error("missing embedded update public key");
  auto env = jsontext::Decode(body);
  if (!env.ok()) return env.error();
  std::string signedText, signatureText;
  try {
    if (!env->is_object()) return Error("update manifest envelope is not a JSON object");
    ReadString(*env, "signed", &signedText);
    ReadString(*env, "signature", &signatureText);
  } catch (const std::exception& e) {
    return Error(std::string("update manifest envelope: ") + e.what());
  }
  auto key = DecodeBase64URL(publicKey);
  if (!key || key->size() != 32) return Error("invalid embedded update public key");
  auto payload = DecodeBase64URL(signedText);
  if (!payload) return Error("invalid signed manifest encoding");
  auto signature = DecodeBase64URL(signatureText);
  if (!signature) return Error("invalid update manifest signature");
  auto ok = base::Ed25519Verify(*key, *payload, *signature);
  if (!ok.ok()) return ok.error();
  if (!*ok) return Error("invalid update manifest signature");
  auto doc = jsontext::Decode(*payload);
  if (!doc.ok() || !doc->is_object()) return Error("invalid signed manifest payload");
  autoUpdateManifest m;
  try {
    const auto& j = *doc;
    ReadString(j, "version", &m.Version);
    ReadString(j, "binaryName", &m.BinaryName);
    ReadString(j, "deprecationMessage", &m.DeprecationMessage);
    ReadString(j, "forceUpdateFrom", &m.ForceUpdateFrom);
    ReadString(j, "skillName", &m.SkillName);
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
  if (!cliutil::ParseURL(manifestURL, &murl) || murl.scheme.empty()) return Error("invalid configured update URL");
  std::string body;
  FetchOptions opts;
  opts.timeout = std::chrono::seconds(5);
  opts.ca_file = ca_file;
  opts.origin = releaseBase;
  bool too_large = false;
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
  if (too_large) return Error("manifest exceeds size limit");
  auto m = verifyAutoUpdateManifest(body, Settings().autoUpdatePublicKey);
  if (!m.ok()) return m.error();
  if (!safeAutoUpdateVersion(m->Version)) return Error("manifest has an unsafe release version");
  if (!m->ForceUpdateFrom.empty() && !safeAutoUpdateVersion(m->ForceUpdateFrom)) {
    return Error("manifest has an unsafe force-update source");
  }
  cliutil::URLParts final;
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
  if (v.empty() || v == "." || v == ".." || v.find("..") != std::string_view::npos) return false;
  if (!IsAlnum(v[0])) return false;
  for (char c : v) {
    if (!IsAlnum(c) && c != '.' && c != '_' && c != '+' && c != '-') return false;
  }
  return true;
}

bool safeAutoUpdateBinaryName(std::string_view name) {
  if (name.empty() || name.front() == '-' || name.back() == '-') return false;
  for (char c : name) {
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

std::optional<std::vector<uint64_t>> numericAutoUpdateVersion(std::string_view v) {
  if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::vector<uint64_t> out;
  size_t start = 0;
  while (true) {
    size_t dot = v.find('.', start);
    std::string_view part = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      uint64_t d = static_cast<uint64_t>(c - '0');
      if (n > (UINT64_MAX - d) / 10) return std::nullopt;
      n = n * 10 + d;
    }
    out.push_back(n);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

bool shouldApplyAutoUpdate(std::string_view current, std::string_view next, std::string_view forceFrom) {
  if (current.empty() || next.empty()) return false;
  if (current == next) return false;
  if (!forceFrom.empty() && forceFrom == current) return true;
  auto a = numericAutoUpdateVersion(current);
  auto b = numericAutoUpdateVersion(next);
  if (!a || !b) return false;
  size_t n = std::max(a->size(), b->size());
  for (size_t i = 0; i < n; i++) {
    uint64_t x = i < a->size() ? (*a)[i] : 0;
    uint64_t y = i < b->size() ? (*b)[i] : 0;
    if (x != y) return y > x;
  }
  return false;
}

bool shouldApplyAutoUpdateManifest(std::string_view installedName, std::string_view current,
                                   const autoUpdateManifest& m) {
  if (!safeAutoUpdateBinaryName(m.BinaryName)) return false;
  // Forward only, whatever the name: a signed manifest carries no expiry,
  // so one that could go back or across once could be served again for
  // ever. The only way back or across is one that names the installed
  // version as the one it moves from.
  if (shouldApplyAutoUpdate(current, m.Version, m.ForceUpdateFrom)) return true;
  return m.BinaryName != installedName && !m.ForceUpdateFrom.empty() && m.ForceUpdateFrom == current;
}

const autoUpdateArtifact* autoUpdateArtifactForPlatform(const autoUpdateManifest& m) {
  for (const auto& a : m.Artifacts) {
    if (a.Platform == "linux-x64") return &a;
  }
  return nullptr;
}

}  // namespace kelvrin::selfupdate
