// The provenance note and the results/meta wrapper of read answers.
#include "internal/localdata/provenance.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "internal/cmdcore/errors.h"
#include "internal/jsontext/json.h"
#include "internal/jsontext/raw.h"
#include "internal/output/terminal.h"
#include "internal/textfmt/textfmt.h"

namespace kelvrin::localdata {

// Buckets the time since the last sync by truncation: 90 seconds gives "1 minutes ago", 71 hours
// gives 71/24, so "2 days ago". A sync time in the future gives a negative age, which passes the
// first test and reads "just now".
std::string provenanceAge(const Provenance& p, std::chrono::system_clock::time_point now) {
  if (!p.synced_at) return "unknown";
  auto age = now - *p.synced_at;
  if (age < std::chrono::seconds(60)) return "just now";
  if (age < std::chrono::hours(1)) {
    return std::to_string(std::chrono::duration_cast<std::chrono::minutes>(age).count()) +
           " minutes ago";
  }
  // Whole hours are truncated, so 23 h 59 min still reads "23 hours ago" and the day count starts
  // at exactly 24 h.
  const auto hours = std::chrono::duration_cast<std::chrono::hours>(age).count();
  if (hours < 24) return std::to_string(hours) + " hours ago";
  return std::to_string(hours / 24) + " days ago";
}

void printProvenanceTo(const command::Writer& out, command::Writer& err, int count,
                       const Provenance& p, std::chrono::system_clock::time_point now) {
  // Piped output and dry runs print nothing. Any source other than "live", such as "cache" or
  // "local", is reported as cached.
  if (!output::isTerminal(out) || p.source == "dry_run") return;
  std::string line;
  if (p.source == "live") {
    line = std::to_string(count) + " results (live)\n";
  } else {
    // The reason prefix goes in first so the count line is appended after it on the same line.
    if (p.reason == "api_unreachable") line = "API unreachable. ";
    line += std::to_string(count) + " results (cached, synced " + provenanceAge(p, now) + ")\n";
  }
  (void)err.Write(line);
}

// The same note as printProvenanceTo, with the wall clock as now.
void printProvenance(command::Command& cmd, int count, const Provenance& p) {
  printProvenanceTo(cmd.OutOrStdout(), cmd.ErrOrStderr(), count, p,
                    std::chrono::system_clock::now());
}

std::string unwrapSingleKeyArray(std::string_view data) {
  size_t i = 0;
  auto space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; };
  while (i < data.size() && space(data[i])) ++i;
  // Only an object can be unwrapped: arrays, scalars and text whose first non-space byte is not
  // '{' come back untouched.
  if (i >= data.size() || data[i] != '{') return std::string(data);
  auto object = cmdcore::decodeRawObject(data);
  // A failed decode, or an object with zero or several members such as {"data":[1],"total":1}, is
  // returned whole, so sibling members are never dropped.
  if (!object || object->size() != 1) return std::string(data);
  const auto& [key, value] = *object->begin();
  if (key != "results" && key != "data" && key != "items" && key != "nodes" && key != "entries" &&
      key != "records") {
    return std::string(data);
  }
  size_t j = 0;
  while (j < value.size() && space(value[j])) ++j;
  // The member must hold an array, so {"data":{"id":1}} stays wrapped. The member's raw text is
  // returned with its spacing, and the caller compacts it.
  if (j >= value.size() || value[j] != '[') return std::string(data);
  return value;
}

// meta always has "source"; every other field is added only when set.
Result<std::string> wrapWithProvenance(std::string_view data, const Provenance& p) {
  nlohmann::json meta = nlohmann::json::object();
  meta["source"] = p.source;
  if (p.synced_at) meta["synced_at"] = textfmt::FormatRFC3339(*p.synced_at);
  if (!p.reason.empty()) meta["reason"] = p.reason;
  if (!p.resource_type.empty()) meta["resource_type"] = p.resource_type;
  // The freshness text is decoded with its number text kept; if it fails to decode, the whole wrap
  // fails.
  if (p.freshness) {
    auto f = jsontext::DecodeKeepNumbers(*p.freshness);
    if (!f.ok()) return Error::Wrap("encoding provenance", f.error());
    meta["freshness"] = std::move(*f);
  }
  nlohmann::json out = nlohmann::json::object();
  out["meta"] = std::move(meta);
  if (jsontext::Valid(data)) {
    // The results keep their digits and key order: the compacted raw text
    // goes in as a number-text value, which is written exactly as it is.
    std::string results;
    jsontext::raw::appendCompact(results, unwrapSingleKeyArray(data));
    out["results"] = jsontext::MakeRawJSON(results);
  } else {
    out["results"] = std::string(data);
  }
  return jsontext::Encode(out);
}

}  // namespace kelvrin::localdata
