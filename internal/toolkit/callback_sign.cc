// Callback signature (HMAC-SHA1) and the sign-example / verify-hash commands.
#include "internal/toolkit/callback_sign.h"

#include <nlohmann/json.hpp>

#include "internal/base/strings.h"
#include "internal/base/crypto_api.h"
#include "internal/cliutil/url.h"
#include "internal/cmdcore/errors.h"
#include "internal/cmdcore/flags.h"
#include "internal/toolkit/helper_payload.h"

namespace kelvrin::toolkit {

namespace {

// Both commands return this before any other check when --fixture is absent, so neither a URL nor
// a hash is examined without it. The order-of-checks test expects this exact text.
constexpr std::string_view kFixtureRequired =
    "--fixture is required; real App Secrets belong only in the deployed callback runtime";
constexpr std::string_view kURLHelp = "Synthetic callback URL before hash; .invalid or localhost only";
constexpr std::string_view kFixtureHelp = "Use the public built-in fixture key; never reads runtime credentials";

// Wraps a message as a usage error, which the fixture tests read back as exit status 2.
Error usage(std::string_view msg) { return cmdcore::usageErr(Error(std::string(msg))); }

}  // namespace

// Fails only when base::HmacSha1 fails, passing its error on. The raw 20-byte digest becomes 40
// lower-case hex digits here. verify-hash calls HmacSha1 itself because it compares raw bytes
// instead of this text.
Result<std::string> callbackSignatureHex(std::string_view key, std::string_view signedText) {
  auto mac = base::HmacSha1(key, signedText);
  if (!mac) return mac.error();
  return strings::HexEncode(*mac);
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Each pair's XOR is ORed into diff, so one differing pair leaves it nonzero. For example, "abc"
  // against "abd" differs only in the last XOR, which gives false.
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); i++) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

Error validateCallbackFixtureURL(std::string_view url) {
  cliutil::URLParts u;
  if (!cliutil::ParseURL(url, &u) || u.hostname.empty() || u.has_userinfo || u.has_fragment ||
      (u.scheme != "https" && u.scheme != "http")) {
    return usage("fixture URL must be absolute and contain no credentials or fragment");
  }
  const std::string& h = u.hostname;
  if (!(h.ends_with(".invalid") || h == "localhost" || h == "127.0.0.1" || h == "::1")) {
    return usage("fixture helpers only accept .invalid or localhost targets");
  }
  bool hasHash = false;
  std::string_view q = u.query;
  // Splits the query on '&' and unescapes only each key. For example, "h%61sh=1" gives the key
  // "hash" and is refused, while "HASH=1" passes because the match is exact. An empty pair after a
  // trailing '&' gives an empty key and changes nothing.
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // When a pair has no '=', find returns npos and the whole pair is the key, so "hash&uid=1" is
    // refused as well.
    if (cliutil::QueryUnescape(pair.substr(0, pair.find('='))) == "hash") hasHash = true;
  }
  // A URL ending in a bare "?" has an empty query and fails here even though it holds no hash.
  if (u.query.empty() || hasHash) return usage("fixture URL requires query parameters and no hash");
  return Error();
}

std::unique_ptr<command::Command> newNovelCallbacksSignExampleCmd(cmdcore::rootFlags& flags) {
  struct Options {
    std::string url;
    bool fixture = false;
  };
  // The flag set writes into these fields and the run closure holds its own reference, so they
  // stay alive as long as the command.
  auto opts = std::make_shared<Options>();
  auto cmd = std::make_unique<command::Command>("sign-example");
  cmd->short_help = "Sign a public synthetic callback fixture";
  cmd->annotations["mcp:read-only"] = "true";
  cmd->Flags().StringVar(&opts->url, "url", "", std::string(kURLHelp));
  cmd->Flags().BoolVar(&opts->fixture, "fixture", false, std::string(kFixtureHelp));
  // The root flags are captured by pointer and read only when the command runs, so they must
  // outlive the command.
  cmdcore::rootFlags* fp = &flags;
  cmd->run = [fp, opts](command::Command& c, const std::vector<std::string>&) -> Error {
    if (!opts->fixture) return usage(kFixtureRequired);
    if (Error err = validateCallbackFixtureURL(opts->url)) return err;
    // Signs the URL exactly as given, with no trimming, so any trailing '&' or space is part of
    // the signed bytes. signed_url then appends "&hash=" directly, which makes the hash the last
    // pair.
    auto sig = callbackSignatureHex(kCallbackFixtureKey, opts->url);
    if (!sig) return sig.error();
    helperPayload p = {{"hash", *sig},
                       {"signed_url", opts->url + "&hash=" + *sig},
                       {"evidence", "synthetic_local_fixture"},
                       {"fixture_key", std::string(kCallbackFixtureKey)},
                       {"text", *sig}};
    return emitHelper(c, *fp, p);
  };
  return cmd;
}

std::unique_ptr<command::Command> newNovelCallbacksVerifyHashCmd(cmdcore::rootFlags& flags) {
  struct Options {
    std::string url;
    std::string hash;
    bool fixture = false;
  };
  auto opts = std::make_shared<Options>();
  auto cmd = std::make_unique<command::Command>("verify-hash");
  cmd->short_help = "Verify only a public synthetic callback fixture";
  cmd->annotations["mcp:read-only"] = "true";
  cmd->Flags().StringVar(&opts->url, "url", "", std::string(kURLHelp));
  cmd->Flags().StringVar(&opts->hash, "hash", "", "Synthetic fixture signature");
  cmd->Flags().BoolVar(&opts->fixture, "fixture", false, std::string(kFixtureHelp));
  cmdcore::rootFlags* fp = &flags;
  cmd->run = [fp, opts](command::Command& c, const std::vector<std::string>&) -> Error {
    if (!opts->fixture) return usage(kFixtureRequired);
    if (Error err = validateCallbackFixtureURL(opts->url)) return err;
    std::string given;
    // HexDecode takes either case, and 20 bytes is the SHA-1 digest length. Any count other than
    // 40 digits, a non-hex digit, or a missing --hash ends here before a MAC is made.
    if (!strings::HexDecode(opts->hash, &given) || given.size() != 20) {
      return usage("--hash must contain 40 hexadecimal characters");
    }
    auto mac = base::HmacSha1(kCallbackFixtureKey, opts->url);
    if (!mac) return mac.error();
    // Raw digest bytes are compared, not hex text, so the case of the given digits does not
    // matter.
    bool valid = constantTimeEqual(*mac, given);
    helperPayload p = {{"valid", valid},
                       {"evidence", "synthetic_local_fixture"},
                       {"text", std::string("synthetic fixture valid: ") + (valid ? "true" : "false")}};
    // The payload is written before the mismatch error, so a failed check still prints valid false
    // and then exits with status 1.
    if (Error err = emitHelper(c, *fp, p)) return err;
    if (!valid) return Error("synthetic fixture signature mismatch");
    return Error();
  };
  return cmd;
}

}  // namespace kelvrin::toolkit
