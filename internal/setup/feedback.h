// `kelvrin feedback [text]` and `feedback list`: an append-only local ledger
// of short notes (~/.local/share/kelvrin/feedback.jsonl, one JSON object per
// line), optionally posted to a configured collector.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "internal/base/environment.h"
#include "internal/base/error.h"
#include "internal/command/command.h"

namespace kelvrin::cmdcore {
struct rootFlags;
}  // namespace kelvrin::cmdcore

namespace kelvrin::setup {

inline constexpr size_t kFeedbackMaxBytes = 4096;

struct FeedbackEntry {
  std::string text;
  std::string cli = "kelvrin";
  std::string version;
  std::string agent_id;  // left out when empty
  std::string timestamp;  // RFC 3339 in UTC with up to nine fractional digits

  // {"text","cli","version","agent_id"?,"timestamp"} in this order.
  nlohmann::ordered_json toJSON() const;
};

// The ledger path (its folder is made, 0700, when the ledger is opened).
Result<std::string> feedbackFilePath(const base::Environment& env);
// KELVRIN_FEEDBACK_ENDPOINT trimmed, or "".
std::string feedbackEndpoint(const base::Environment& env);
// KELVRIN_FEEDBACK_AUTO_SEND / KELVRIN_FEEDBACK_LOCAL_ONLY is 1, true or yes
// (trimmed, any case).
bool feedbackAutoSend(const base::Environment& env);
bool feedbackLocalOnly(const base::Environment& env);

// A new entry for the text (trimmed and cut to 4096 bytes; `truncated` says
// whether it was cut), stamped with `now`; `agent_id` is the environment's
// AGENT_ID.
FeedbackEntry newFeedbackEntry(std::string_view text, std::chrono::system_clock::time_point now,
                               std::string_view agent_id, bool* truncated);
// Appends one line to the ledger (file mode 0600).
Error appendFeedback(const FeedbackEntry& entry, const base::Environment& env);
// POSTs the entry's compact JSON to the collector (15 s, no credentials);
// ca_file: the trusted CAs (SSL_CERT_FILE), empty for the system's.
Error postFeedback(std::string_view endpoint, const FeedbackEntry& entry, const std::string& ca_file = {});

std::unique_ptr<command::Command> newFeedbackCmd(cmdcore::rootFlags& flags);

}  // namespace kelvrin::setup
