// The texts kelvrin carries for agents, compiled in byte for byte: the
// onboarding guide START.md and the agent skill SKILL.md, plus the metadata
// record of the guide (the onboarding reference). Kept small so that the MCP
// server can use the same accessors and carry the same bytes.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace kelvrin::setup {

namespace assets {
// assets/START.md, exactly as embedded.
std::string_view StartGuide();
// assets/SKILL.md, exactly as embedded.
std::string_view SkillFile();
}  // namespace assets

// The stage headings of a guide: the rest of every line that begins with
// "## " (untrimmed), in document order; "### " and "# " lines are not stages.
std::vector<std::string> onboardingStages(std::string_view guide);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view data);

// A fresh onboarding-reference object (keys canonical_path, guide_command,
// guide_sha256, distribution_version, source_revision,
// staging_certification, stages, note), computed anew on every call from the
// embedded guide. Callers may add keys.
nlohmann::json OnboardingReference();
// The same record for any guide text (tests use other texts).
nlohmann::json onboardingReferenceFor(std::string_view guide);

}  // namespace kelvrin::setup
