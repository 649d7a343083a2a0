// Fuzz target of kelvrin-onboard's input documents: every input goes through
// the strict reader as a setup plan (then plan validation, as `kelvrin-onboard
// validate` does), as a state file and as an evidence document (then
// verification against a fixed valid plan). Whatever decodes must encode to
// a document that decodes to the same record; a state is written back byte
// for byte as its first writing, numbers keeping their text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/jsontext/json.h"
#include "internal/onboarding/documents.h"
#include "internal/onboarding/verify.h"
#include "tests/fuzz/require.h"

namespace {

using namespace kelvrin;
using fuzz::Require;
using namespace kelvrin::onboarding;

// The plan evidence is verified against (its digest is in the evidence seeds).
const Plan& FixedPlan() {
  static const Plan plan = [] {
    Plan p;
    Error e = Decode(R"({
      "schema_version": "1", "setup_id": "setup-1", "workspace_id": "ws-1",
      "app": {"mode": "existing", "id": "app-1", "product_url": "https://example.com/app"},
      "environment": "staging", "integration": "iframe", "recipe": "iframe-node-sqlite-v1",
      "provisioning": "helper", "demand": ["offers", "surveys"],
      "currency": {"label": "Coins", "base_units_per_usd": "100", "user_reward_share_percent": "50",
                   "scale": 2, "rounding": "floor", "preserve_existing": false},
      "callback": {"url": "https://example.com/callback", "reconciliation_policy": "review"},
      "release": {"version": "unreleased", "source_revision": "unreleased", "artifact_sha256": ""}
    })", p);
    Require(!e && !p.Validate(), "the fixed plan is invalid");
    return p;
  }();
  return plan;
}

constexpr int64_t kNow = 1767312000;  // 2026-01-02T00:00:00Z

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);

  Plan plan;
  if (!Decode(doc, plan)) {
    Error invalid = plan.Validate();
    std::string canonical = plan.CanonicalJSON();
    Require(plan.Digest().size() == 64, "a digest is not 64 digits");
    Plan again;
    if (!invalid) {
      Require(!Decode(canonical, again), "the canonical form of a valid plan does not decode");
      Require(again.CanonicalJSON() == canonical, "a plan changed through its canonical form");
      Require(!again.Validate(), "a valid plan's canonical form is invalid");
    }
  }

  State state;
  if (!Decode(doc, state)) {
    Require(jsontext::Valid(doc), "a document that decodes is not one valid JSON value");
    std::string written = jsontext::Encode(ToValue(state), {.indent = 2});
    State again;
    Require(!Decode(written, again), "a written state does not read back");
    Require(jsontext::Encode(ToValue(again), {.indent = 2}) == written, "a state changed through its file");
  }

  Evidence evidence;
  if (!Decode(doc, evidence)) {
    Verification report;
    if (!verify(FixedPlan(), evidence, nullptr, kNow, report)) {
      Require(!jsontext::Encode(ToValue(report)).empty(), "an empty report");
    }
  }
  return 0;
}
