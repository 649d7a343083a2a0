// Shared fixtures of the onboarding tests: a valid plan document that each
// test changes in the one place it is about.
#pragma once

#include <string>

#include "internal/onboarding/documents.h"

namespace kelvrin::onboarding::testing {

inline constexpr char kRevision[] = "0123456789abcdef0123456789abcdef01234567";
inline constexpr char kDigest[] =
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

// A valid staging plan for an existing app with helper provisioning and an
// unreleased release.
inline Value PlanValue() {
  return Value::parse(R"({
    "schema_version": "1",
    "setup_id": "setup-1",
    "workspace_id": "ws-1",
    "app": {"mode": "existing", "id": "app-1", "product_url": "https://example.com/app"},
    "environment": "staging",
    "integration": "iframe",
    "recipe": "iframe-node-sqlite-v1",
    "provisioning": "helper",
    "demand": ["offers", "surveys"],
    "currency": {"label": "Coins", "base_units_per_usd": "100", "user_reward_share_percent": "50",
                 "scale": 2, "rounding": "floor", "preserve_existing": false},
    "callback": {"url": "https://example.com/callback", "reconciliation_policy": "review"},
    "release": {"version": "unreleased", "source_revision": "unreleased", "artifact_sha256": ""}
  })");
}

inline Value CreatePlanValue() {
  Value v = PlanValue();
  v["app"] = Value::parse(R"({"mode": "create", "name": "My App"})");
  return v;
}

inline Plan PlanFrom(const Value& v) {
  Plan plan;
  Error e = Decode(v.dump(), plan);
  if (e) throw std::runtime_error("fixture plan does not decode: " + e.message());
  return plan;
}

}  // namespace kelvrin::onboarding::testing
