// Endpoint rows of the `rewards` group (client tier).
#include <array>

#include "internal/endpoints/endpoint.h"

namespace kelvrin::endpoints {

namespace {

using D = EndpointDest;
using K = EndpointFlagKind;
using F = EndpointFlow;

// --- rewards (client tier) ----------------------------------------------

constexpr EndpointFlag kUserOnly[] = {kUserIdFlag};
// Used by the POST rows whose only input is the user; --stdin is last, as each POST row requires.
constexpr EndpointFlag kUserStdin[] = {kUserIdFlag, kStdinFlag};
// The referral code travels in the request body and is required; it has no explicit wire name, so
// endpointWireName derives one from "code", as the WireNames cases show for body flags.
constexpr EndpointFlag kRewardsActivateReferralCode[] = {
    kUserIdFlag,
    {.name = "code", .kind = K::kText, .usage = "Referral code", .dest = D::kBody, .required = true},
    kStdinFlag,
};
// reward-type is a path flag whose wire name "rewardType" fills {rewardType}, while the positional
// <rewardId> from `use` fills {rewardId}. Together these are exactly the path's placeholders,
// which is what the row check compares.
constexpr EndpointFlag kRewardsClaim[] = {
    kUserIdFlag,
    {.name = "reward-type",
     .kind = K::kText,
     .usage = "Reward type",
     .dest = D::kPath,
     .wire = "rewardType",
     .required = true},
    kStdinFlag,
};

// All rows are client tier and are sorted by `use`. Each POST row ends with kStdinFlag and each
// GET row carries only the user ID. Identifiers are built from the group and the first word of
// `use`, so "claim <rewardId>" becomes "rewards.claim", which FindsRowsByIdentifier looks up.
constexpr EndpointDef kRows[] = {
    // rewards
    {.group = "rewards",
     .use = "activate-referral-code",
     .short_help = "Activate a referral code for a user",
     .method = "POST",
     .path = "/v1/client/promotions/referral-code/activate",
     .tier = "client",
     .flow = F::kMutation,
     .flags = kRewardsActivateReferralCode},
    {.group = "rewards",
     .use = "claim <rewardId>",
     .short_help = "Claim a user's reward by reward type",
     .method = "POST",
     .path = "/v1/client/claim/{rewardType}/reward/{rewardId}",
     .tier = "client",
     .flow = F::kMutation,
     .flags = kRewardsClaim},
    {.group = "rewards",
     .use = "claim-welcome-bonus",
     .short_help = "Claim the user's welcome bonus if eligible",
     .method = "POST",
     .path = "/v1/client/promotions/welcome-bonus",
     .tier = "client",
     .flow = F::kMutation,
     .flags = kUserStdin},
    {.group = "rewards",
     .use = "claim-xp <rewardId>",
     .short_help = "Claim an XP reward",
     .method = "POST",
     .path = "/v1/client/level-rewards/{rewardId}/claim",
     .tier = "client",
     .flow = F::kMutation,
     .flags = kUserStdin},
    {.group = "rewards",
     .use = "current-streak",
     .short_help = "Get the user's current promotion streak",
     .method = "GET",
     .path = "/v1/client/promotions/streak",
     .tier = "client",
     .flow = F::kRead,
     .flags = kUserOnly},
    {.group = "rewards",
     .use = "generate-referral-code",
     .short_help = "Generate a referral code for a user",
     .method = "POST",
     .path = "/v1/client/promotions/referral-code/generate",
     .tier = "client",
     .flow = F::kMutation,
     .flags = kUserStdin},
    {.group = "rewards",
     .use = "level-info",
     .short_help = "Get level, XP, and claim information",
     .method = "GET",
     .path = "/v1/client/level-info",
     .tier = "client",
     .flow = F::kRead,
     .flags = kUserOnly},
    {.group = "rewards",
     .use = "promotion-progress <goalId>",
     .short_help = "Get progress toward a promotion goal",
     .method = "GET",
     .path = "/v1/client/promotions/progress/{goalId}",
     .tier = "client",
     .flow = F::kRead,
     .flags = kUserOnly},
    {.group = "rewards",
     .use = "referral-bonus",
     .short_help = "Get referral bonus information",
     .method = "GET",
     .path = "/v1/client/promotions/referral-bonus",
     .tier = "client",
     .flow = F::kRead,
     .flags = kUserOnly},
    {.group = "rewards",
     .use = "referral-info",
     .short_help = "Get referrer information for a user",
     .method = "GET",
     .path = "/v1/client/promotions/referral-info",
     .tier = "client",
     .flow = F::kRead,
     .flags = kUserOnly},
    {.group = "rewards",
     .use = "spin-wheel",
     .short_help = "Spin the promotion wheel for a reward",
     .method = "POST",
     .path = "/v1/client/promotions/wheel/spin",
     .tier = "client",
     .flow = F::kMutation,
     .flags = kUserStdin},
    {.group = "rewards",
     .use = "spin-wheel-welcome",
     .short_help = "Spin the welcome bonus wheel if available",
     .method = "POST",
     .path = "/v1/client/promotions/welcome-bonus/wheel-spin",
     .tier = "client",
     .flow = F::kMutation,
     .flags = kUserStdin},
    {.group = "rewards",
     .use = "welcome-bonus",
     .short_help = "Get the user's welcome bonus if eligible",
     .method = "GET",
     .path = "/v1/client/promotions/welcome-bonus",
     .tier = "client",
     .flow = F::kRead,
     .flags = kUserOnly},
};

}  // namespace

// endpointTable places these rows first in the joined table.
std::span<const EndpointDef> rewardsEndpointRows() { return kRows; }

}  // namespace kelvrin::endpoints
