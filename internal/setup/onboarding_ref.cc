/*
 * Builds the onboarding reference record from a guide text. Stage headings are read line by line,
 * the guide's bytes are hashed, and both are joined with build information and fixed fields into a
 * new JSON object on each call.
 */
#include "internal/setup/onboarding_ref.h"

#include <nlohmann/json.hpp>

#include "internal/buildinfo/buildinfo.h"
#include "internal/base/crypto_api.h"

namespace kelvrin::setup {

std::vector<std::string> onboardingStages(std::string_view guide) {
  std::vector<std::string> stages;
  size_t pos = 0;
  // Using <= lets an empty guide, or the empty rest after a final newline, run once; the loop
  // always ends through the break when no newline is left. For "## a\n", pos reaches 5, the empty
  // last line is checked, and the loop stops.
  while (pos <= guide.size()) {
    size_t nl = guide.find('\n', pos);
    // The line stops before '\n' but keeps any '\r', so a CRLF heading ends in '\r'.
    std::string_view line = guide.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // The prefix must start the line exactly, so "### x" fails on its third character; the rest is
    // kept untrimmed.
    if (line.starts_with("## ")) stages.emplace_back(line.substr(3));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return stages;
}

std::string sha256Hex(std::string_view data) {
  // libcrypto is loaded on first use (the program does not link it).
  auto digest = base::Sha256(data);
  // When the digest cannot be computed, the result is an empty string rather than an error.
  if (!digest) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char c : *digest) {
    // The high nibble is written first, so the byte 0xa5 becomes "a5".
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

nlohmann::json onboardingReferenceFor(std::string_view guide) {
  nlohmann::json ref = nlohmann::json::object();
  ref["canonical_path"] = "onboarding/START.md";
  ref["guide_command"] = "kelvrin setup guide";
  ref["guide_sha256"] = sha256Hex(guide);
  ref["distribution_version"] = std::string(buildinfo::Version());
  ref["source_revision"] = std::string(buildinfo::Revision());
  ref["staging_certification"] = "NOT_RUN";
  // Starting with an empty array means a guide with no headings gives [] rather than null.
  ref["stages"] = nlohmann::json::array();
  for (auto& s : onboardingStages(guide)) ref["stages"].push_back(std::move(s));
  ref["note"] =
      "Use the bundled canonical workflow from the matching reviewed release; this source checkout is not "
      "production certification.";
  return ref;
}

nlohmann::json OnboardingReference() { return onboardingReferenceFor(assets::StartGuide()); }

}  // namespace kelvrin::setup
