// Never-synced and too-old hints of local answers.
#include "internal/localdata/synchints.h"

#include <cmath>

#include "internal/sqldb/stored_time.h"
#include "internal/store/store.h"
#include "internal/textfmt/textfmt.h"

namespace kelvrin::localdata {

// Follows the whole Cause chain, so a "no such table" message wrapped inside outer errors still
// counts; an empty error ends the loop at once and gives false.
bool syncHintMissingTable(const Error& err) {
  for (Error e = err; e; e = e.Cause()) {
    if (e.message().find("no such table") != std::string::npos) return true;
  }
  return false;
}

std::chrono::nanoseconds syncHintRoundAge(std::chrono::nanoseconds age) {
  using namespace std::chrono;
  // Rounds on the remainder's size and then restores the sign. For 90s to the minute: r=30s,
  // base=60s, r+r=60s reaches m, so 120s. For 50400ms to the second: r=400ms, base=50s, 800ms is
  // below 1s, so 50s. For -90s: r=30s, base=-60s, then -120s.
  auto roundTo = [](nanoseconds d, nanoseconds m) {
    // Halfway values round away from zero.
    auto r = d % m;
    if (r < nanoseconds(0)) r = -r;
    nanoseconds base = d - (d < nanoseconds(0) ? -r : r);
    if (r + r >= m) base += (d < nanoseconds(0) ? -m : m);
    return base;
  };
  // The switch to whole minutes happens at 60s, so 59.6s rounds to 60s by the second rule.
  if (age >= seconds(60)) return roundTo(age, minutes(1));
  return roundTo(age, seconds(1));
}

Result<SyncHintState> readSyncHintState(store::Store* st, std::string_view resourceType) {
  SyncHintState state;
  // A null store reads as never synced, not as an error, so the caller prints the never-synced
  // hint.
  if (st == nullptr) return state;
  std::string trimmed(resourceType);
  // Only leading white space is removed, and only for this emptiness test; a type of only white
  // space takes the any-type query.
  trimmed.erase(0, trimmed.find_first_not_of(" \t\r\n\v\f"));
  // The any-type query skips NULL timestamps, and the ascending order picks the oldest checkpoint.
  // The typed query has no NULL filter, so a NULL row that sorts first ends in the kNull case
  // below.
  auto rows = trimmed.empty()
                  ? st->Query(
                        "SELECT last_synced_at FROM sync_state WHERE last_synced_at IS NOT NULL "
                        "ORDER BY last_synced_at ASC LIMIT 1")
                  : st->Query(
                        "SELECT last_synced_at FROM sync_state WHERE resource_type = ? ORDER BY "
                        "last_synced_at ASC LIMIT 1",
                        {std::string(resourceType)});
  if (!rows.ok()) {
    // A store without the sync_state table has never recorded a sync, so it reads as never synced.
    if (syncHintMissingTable(rows.error())) return state;
    return rows.error();
  }
  // No row means never synced. An iteration error is still returned unless it too is a missing
  // table.
  if (!rows->Next()) {
    Error err = rows->Err();
    (void)rows->Close();
    if (err && !syncHintMissingTable(err)) return err;
    return state;
  }
  // A row with no columns is read as a default Value.
  sqldb::Value v = rows->Values().empty() ? sqldb::Value{} : rows->Values()[0];
  (void)rows->Close();
  switch (v.kind) {
    case sqldb::Value::Kind::kNull:
      return state;
    case sqldb::Value::Kind::kTime:
      state.synced = true;
      state.last_synced_at = v.time;
      return state;
    // Text timestamps are parsed with ParseStoredTime. Text that does not parse falls through to
    // the scan error, as any other column kind does.
    case sqldb::Value::Kind::kText:
      if (auto t = sqldb::ParseStoredTime(v.text)) {
        state.synced = true;
        state.last_synced_at = *t;
        return state;
      }
      [[fallthrough]];
    default:
      return Error("sql: Scan error on column index 0, name \"last_synced_at\": unsupported Scan");
  }
}

void emitSyncHints(command::Writer* w, store::Store* st, std::string_view resourceType,
                   std::chrono::nanoseconds maxAge, std::chrono::system_clock::time_point now) {
  if (w == nullptr) return;
  auto state = readSyncHintState(st, resourceType);
  // A failed read prints no hint at all.
  if (!state.ok()) return;
  // This hint ignores maxAge, so it appears even when the age hint is off.
  if (!state->synced) {
    (void)w->Write(
        "hint: local store has not been synced yet. Run 'kelvrin sync' before trusting local "
        "results.\n");
    return;
  }
  if (maxAge <= std::chrono::nanoseconds(0)) return;
  auto age = std::chrono::duration_cast<std::chrono::nanoseconds>(now - state->last_synced_at);
  // Only a strictly greater age prints, so an age equal to maxAge stays silent.
  if (age <= maxAge) return;
  (void)w->Write("hint: local store data is " + textfmt::FormatDuration(syncHintRoundAge(age)) +
                 " old, older than --max-age=" + textfmt::FormatDuration(maxAge) +
                 ". Run 'kelvrin sync' to refresh.\n");
}

void maybeEmitSyncHints(command::Command* cmd, store::Store* st, std::string_view resourceType,
                        std::chrono::nanoseconds maxAge) {
  if (cmd == nullptr) return;
  // The current system time is filled in by the default argument of emitSyncHints.
  emitSyncHints(&cmd->ErrOrStderr(), st, resourceType, maxAge);
}

}  // namespace kelvrin::localdata
