// The callback signature and the synthetic fixture commands.
//
// A server-to-server callback is signed with HMAC-SHA1 keyed with the App
// Secret over the exact bytes of the callback URL up to, not including, the
// final "&hash="; the 40 hexadecimal digits of the digest follow "&hash=" as
// the last query pair. Nothing is decoded, reordered or re-encoded first.
//
// `callbacks sign-example` and `callbacks verify-hash` show the rule on
// synthetic fixtures only: they use a public key built into the program
// (never a real App Secret, never the configuration or the environment) and
// accept only URLs that cannot reach a real server (hosts under .invalid or
// loopback).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/command/command.h"

namespace kelvrin::cmdcore {
struct rootFlags;
}  // namespace kelvrin::cmdcore

namespace kelvrin::toolkit {

// The public fixture key (27 ASCII bytes), printed by sign-example.
inline constexpr std::string_view kCallbackFixtureKey = "kelvrin-sample-fixture-only";

// The signature of `signedText` as 40 lower-case hexadecimal digits
// (HMAC-SHA1 of the program's libcrypto loader, base::HmacSha1).
Result<std::string> callbackSignatureHex(std::string_view key, std::string_view signedText);

// Compares every byte (no early exit) so the time does not depend on where
// the first difference lies. Different lengths compare unequal.
bool constantTimeEqual(std::string_view a, std::string_view b);

// The fixture URL rule: an absolute http(s) URL without credentials or
// fragment, on a host under ".invalid" or exactly localhost, 127.0.0.1 or
// ::1, with a non-empty query holding no `hash` key. The text is used as is
// (no trimming). Errors are usage errors (status 2).
Error validateCallbackFixtureURL(std::string_view url);

std::unique_ptr<command::Command> newNovelCallbacksSignExampleCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newNovelCallbacksVerifyHashCmd(cmdcore::rootFlags& flags);

}  // namespace kelvrin::toolkit
