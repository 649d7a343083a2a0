// Two connections to compare the functions replaced on a watched connection
// (InstallInterruptibleWork), and those a client's connection bounds
// (ConnSettings::restricted), with the engine's own: the same SQL and
// arguments must give the same outcome on both. Used by the unit tests and
// the fuzz targets (no test framework here).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/sqldb/conn.h"

namespace kelvrin::sqldb::testing {

struct TwinConns {
  std::unique_ptr<Conn> ours;     // with the replaced functions
  std::unique_ptr<Conn> engines;  // with the engine's own
};

// `restricted`: ours is a client's connection too (only the functions a
// client may call, JSON paths bounded).
inline Result<TwinConns> OpenTwins(bool restricted = false) {
  ConnSettings settings;
  settings.filename = ":memory:";
  settings.interruptible_functions = true;
  settings.restricted = restricted;
  auto ours = Conn::Open(settings);
  if (!ours.ok()) return ours.error();
  settings.interruptible_functions = false;
  settings.restricted = false;
  auto engines = Conn::Open(settings);
  if (!engines.ok()) return engines.error();
  return TwinConns{std::move(ours).value(), std::move(engines).value()};
}

// What `sql` gives with `args` bound: each column of its first row as its
// kind and bytes, or the error.
inline std::string Outcome(Conn& conn, const std::string& sql, const std::vector<BindValue>& args = {}) {
  auto stmt = conn.Prepare(sql);
  if (!stmt.ok()) return "prepare error: " + stmt.error().message();
  if (Error err = stmt->BindAll(args)) return "bind error: " + err.message();
  auto row = stmt->Step();
  if (!row.ok()) return "error: " + row.error().message();
  if (!*row) return "no row";
  static const char* const kKinds[] = {"null", "integer", "real", "text", "blob", "time"};
  std::string out;
  for (int i = 0; i < stmt->ColumnCount(); ++i) {
    Value v = stmt->ColumnValue(i);
    out += kKinds[static_cast<int>(v.kind)];
    out += ':';
    if (v.kind == Value::Kind::kInteger) out += std::to_string(v.integer);
    if (v.kind == Value::Kind::kReal) out += std::to_string(v.real);
    if (v.kind == Value::Kind::kText || v.kind == Value::Kind::kBlob) out += v.text;
    out += '\n';
  }
  return out;
}

}  // namespace kelvrin::sqldb::testing
