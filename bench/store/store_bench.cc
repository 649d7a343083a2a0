// Store benchmarks.
//
//   UpsertBatch     100,000 records of about 1.5 KB in batches of 100, in
//                   records/s, through Store::UpsertBatch.
//   PlainInserts    the same rows (resources row, FTS row, typed row) by
//                   plain prepared statements, with ids and contents
//                   computed beforehand:
//                     /0/0    all in one transaction, rows in the records'
//                             order, so FTS row ids (hashes) come in random
//                             order: the yardstick of earlier runs;
//                     /100/0  the same with a commit every 100 rows, to show
//                             what the batch shape itself costs;
//                     /0/1    all in one transaction with the FTS rows
//                             written after the others in ascending row id
//                             order: the engine's real limit for this
//                             schema.
//   Search/*        latency of one- to three-word queries over the 100,000
//                   records (p50 and p95 in microseconds as counters).
//   BoundedSearch/* the same on a handle bounded as kelvrin-mcp opens one
//                   (time limit and cancellation watched, the engine's
//                   memory counted, the SQL text bounded).
//   Query/*/0, /1   ordinary SQL queries over the same records on a handle
//                   without bounds (/0) and bounded as kelvrin-mcp opens
//                   one (/1): what the bounds cost a query that stays
//                   within them.
//   Functions/*/0, /1
//                   calls of the functions a watched handle replaces
//                   (ConnSettings::interruptible_functions) on a connection
//                   with the engine's own (/0) and with the replaced ones
//                   (/1): over every record (a scan's cost per row), and
//                   single calls whose work the engine's own make the
//                   product of their arguments' lengths (instr and replace
//                   now linear; like still a product, but stopped at the
//                   deadline).
//   Worst/*/0, /1   single calls at their worst arguments on a connection
//                   bounded as kelvrin-mcp opens one (16 MiB values, 64 MiB
//                   of engine memory) at a 2 s deadline, with the engine's
//                   own functions (/0, only where they end at all) and the
//                   replaced ones (/1): the time until the call answered or
//                   ended at the deadline (counter "interrupted": 1 when the
//                   deadline ended it), so the overrun past 2 s is the
//                   margin the deadline keeps.
//   KeptHandle/<depth>
//                   a small call's taking of a kept read-only handle
//                   (ReadOnlyShelf::Take and its return) for a database
//                   <depth> folders below a temporary folder: one look-up
//                   of the file's name in its held folder, whatever the
//                   depth (a walk of the whole path grew with it).
//
// The summary line at the end gives UpsertBatch as a share of both
// one-transaction yardsticks.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "internal/sqldb/conn.h"
#include "internal/store/internal.h"
#include "internal/store/kept.h"
#include "internal/store/store.h"

namespace ks = kelvrin::store;

namespace {

constexpr int kRecords = 100000;
constexpr int kBatch = 100;
constexpr int kVocabulary = 4000;

std::string Word(int i) {
  static const char* const kSyll[] = {"ka", "lo", "mi", "ra", "te", "vu", "no", "si",
                                      "pe", "da", "gu", "fo", "ze", "bi", "ha", "wy"};
  std::string w;
  int n = i + 16;
  while (n > 0) {
    w += kSyll[n % 16];
    n /= 16;
  }
  return w;
}

std::string TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kelvrin-store-bench-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

const std::vector<std::string>& Records() {
  static const std::vector<std::string> records = [] {
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> word(0, kVocabulary - 1);
    std::vector<std::string> out;
    out.reserve(kRecords);
    for (int i = 0; i < kRecords; ++i) {
      std::string desc;
      while (desc.size() < 1000) {
        if (!desc.empty()) desc += ' ';
        desc += Word(word(rng));
      }
      char uuid[40];
      std::snprintf(uuid, sizeof uuid, "%08x-%04x-4%03x-a%03x-%012x", i, i & 0xffff, i & 0xfff,
                    (i * 7) & 0xfff, i * 13);
      std::string r = "{\"id\":\"offer-" + std::to_string(i) + "\",\"uuid\":\"" + uuid +
                      "\",\"name\":\"" + Word(word(rng)) + " " + Word(word(rng)) +
                      " sku" + std::to_string(i / 10) + "\",\"status\":\"ACTIVE\",\"type\":\"cpa\"" +
                      ",\"currency\":\"USD\",\"payout\":" + std::to_string(i % 997) + ".25" +
                      ",\"created_at\":\"2024-05-01T10:00:00Z\",\"updated_at\":\"2024-05-02T10:00:00Z\"" +
                      ",\"url\":\"https://example.com/offers/" + std::to_string(i) + "\"" +
                      ",\"tags\":[\"" + Word(word(rng)) + "\",\"" + Word(word(rng)) + "\"]" +
                      ",\"description\":\"" + desc + "\",\"active\":true}";
      out.push_back(std::move(r));
    }
    return out;
  }();
  return records;
}

double g_upsert_rate = 0;
double g_plain_rate = 0;
double g_ascending_rate = 0;
std::string g_search_db;

void BM_UpsertBatch(benchmark::State& state) {
  const auto& records = Records();
  for (auto _ : state) {
    std::string dir = TempDir();
    ks::Options o;
    o.warn = [](std::string_view) {};
    o.batch_writer = true;
    auto store = ks::Store::OpenWithContext(ks::Context::Background(), dir + "/data.db", o);
    if (!store.ok()) {
      state.SkipWithError(store.error().message().c_str());
      return;
    }
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRecords; i += kBatch) {
      std::vector<std::string> batch(records.begin() + i, records.begin() + i + kBatch);
      auto r = (*store)->UpsertBatch("offers", batch);
      if (r.error) {
        state.SkipWithError(r.error.message().c_str());
        return;
      }
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(secs);
    g_upsert_rate = kRecords / secs;
    state.counters["records_per_s"] = g_upsert_rate;
    (*store)->Close();
    if (g_search_db.empty()) {
      g_search_db = dir + "/data.db";
    } else {
      std::filesystem::remove_all(dir);
    }
  }
}

struct Prepared {
  std::string id, content, name, status, type, uuid, created, updated;
};

void BM_PlainInserts(benchmark::State& state) {
  const size_t commit_every = static_cast<size_t>(state.range(0));
  const bool ascending = state.range(1) != 0;
  const auto& records = Records();
  std::vector<Prepared> rows;
  rows.reserve(records.size());
  for (const auto& r : records) {
    auto obj = *ks::DecodeJSONObject(r);
    auto text = [&obj](const char* k) { return ks::ResourceIDString(ks::LookupFieldValue(obj, k)); };
    rows.push_back({ks::ExtractResourceID("offers", obj), ks::SearchableContent(obj), text("name"),
                    text("status"), text("type"), text("uuid"), text("created_at"),
                    text("updated_at")});
  }
  // Row positions in ascending FTS row id order.
  std::vector<std::pair<int64_t, size_t>> fts_order;
  for (size_t i = 0; i < rows.size(); ++i) fts_order.push_back({ks::FtsRowID("offers", rows[i].id), i});
  std::sort(fts_order.begin(), fts_order.end());
  for (auto _ : state) {
    std::string dir = TempDir();
    std::string path = dir + "/data.db";
    {  // same schema, created by the store
      auto store = ks::Store::OpenWithContext(ks::Context::Background(), path);
      if (!store.ok()) {
        state.SkipWithError(store.error().message().c_str());
        return;
      }
    }
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    // The settings of the store's batch writer.
    ks::Options batch;
    batch.batch_writer = true;
    for (const auto& pragma : ks::ConnectionPragmas(batch, true)) {
      sqlite3_exec(db, pragma.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_stmt *res, *fts, *typed;
    sqlite3_prepare_v2(db,
                       "INSERT INTO resources (id, resource_type, data, synced_at, updated_at) "
                       "VALUES (?, 'offers', ?, ?, ?)",
                       -1, &res, nullptr);
    sqlite3_prepare_v2(
        db, "INSERT INTO resources_fts(rowid, id, resource_type, content) VALUES (?, ?, 'offers', ?)",
        -1, &fts, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO offers (id, data, synced_at, uuid, name, type, status, "
                       "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       -1, &typed, nullptr);
    const char* now = "2024-05-01T10:00:00Z";
    auto start = std::chrono::steady_clock::now();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    auto insert_fts = [fts](const Prepared& p, int64_t rowid) {
      sqlite3_bind_int64(fts, 1, rowid);
      sqlite3_bind_text(fts, 2, p.id.data(), static_cast<int>(p.id.size()), SQLITE_STATIC);
      sqlite3_bind_text(fts, 3, p.content.data(), static_cast<int>(p.content.size()), SQLITE_STATIC);
      sqlite3_step(fts);
      sqlite3_reset(fts);
    };
    for (size_t i = 0; i < rows.size(); ++i) {
      const auto& p = rows[i];
      const auto& data = records[i];
      sqlite3_bind_text(res, 1, p.id.data(), static_cast<int>(p.id.size()), SQLITE_STATIC);
      sqlite3_bind_text(res, 2, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
      sqlite3_bind_text(res, 3, now, -1, SQLITE_STATIC);
      sqlite3_bind_text(res, 4, now, -1, SQLITE_STATIC);
      sqlite3_step(res);
      sqlite3_reset(res);
      if (!ascending) insert_fts(p, ks::FtsRowID("offers", p.id));
      sqlite3_bind_text(typed, 1, p.id.data(), static_cast<int>(p.id.size()), SQLITE_STATIC);
      sqlite3_bind_text(typed, 2, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
      sqlite3_bind_text(typed, 3, now, -1, SQLITE_STATIC);
      const std::string* cols[] = {&p.uuid, &p.name, &p.type, &p.status, &p.created, &p.updated};
      for (int c = 0; c < 6; ++c) {
        sqlite3_bind_text(typed, 4 + c, cols[c]->data(), static_cast<int>(cols[c]->size()),
                          SQLITE_STATIC);
      }
      sqlite3_step(typed);
      sqlite3_reset(typed);
      if (commit_every > 0 && (i + 1) % commit_every == 0) {
        sqlite3_exec(db, "COMMIT; BEGIN", nullptr, nullptr, nullptr);
      }
    }
    if (ascending) {
      for (const auto& [rowid, i] : fts_order) insert_fts(rows[i], rowid);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(secs);
    if (commit_every == 0) (ascending ? g_ascending_rate : g_plain_rate) = kRecords / secs;
    state.counters["records_per_s"] = kRecords / secs;
    sqlite3_finalize(res);
    sqlite3_finalize(fts);
    sqlite3_finalize(typed);
    sqlite3_close(db);
    std::filesystem::remove_all(dir);
  }
}

// The bounds of a read-only handle as kelvrin-mcp opens one.
ks::Options Bounded(const kelvrin::cliutil::Context* ctx) {
  ks::Options o;
  o.interrupt = ctx;
  o.max_value_bytes = 16 << 20;
  o.max_query_memory = int64_t{64} << 20;
  o.max_sql_bytes = 1 << 20;
  return o;
}

void Searches(benchmark::State& state, const std::vector<std::string>& queries, ks::Options options) {
  if (g_search_db.empty()) {
    state.SkipWithError("no database (UpsertBatch must run first)");
    return;
  }
  auto store = ks::Store::OpenReadOnly(g_search_db, std::move(options));
  if (!store.ok()) {
    state.SkipWithError(store.error().message().c_str());
    return;
  }
  std::vector<double> micros;
  size_t q = 0;
  size_t hits = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto r = (*store)->Search(queries[q++ % queries.size()], 25);
    double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    if (!r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    hits += r->size();
    micros.push_back(us);
  }
  std::sort(micros.begin(), micros.end());
  if (micros.empty()) return;
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p95_us"] = micros[micros.size() * 95 / 100];
  state.counters["avg_hits"] = static_cast<double>(hits) / static_cast<double>(micros.size());
}

void Search(benchmark::State& state, std::vector<std::string> queries) { Searches(state, queries, {}); }

void BoundedSearch(benchmark::State& state, std::vector<std::string> queries) {
  kelvrin::cliutil::Context ctx;
  Searches(state, queries, Bounded(&ctx));
}

void Query(benchmark::State& state, std::string sql) {
  if (g_search_db.empty()) {
    state.SkipWithError("no database (UpsertBatch must run first)");
    return;
  }
  kelvrin::cliutil::Context ctx;
  ks::Options options;
  if (state.range(0) == 1) options = Bounded(&ctx);
  auto store = ks::Store::OpenReadOnly(g_search_db, std::move(options));
  if (!store.ok()) {
    state.SkipWithError(store.error().message().c_str());
    return;
  }
  size_t rows = 0;
  for (auto _ : state) {
    auto r = (*store)->Query(sql);
    if (!r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    while (r->Next()) ++rows;
    if (kelvrin::Error err = r->Err()) {
      state.SkipWithError(err.message().c_str());
      return;
    }
  }
  state.counters["rows"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
}

void Functions(benchmark::State& state, std::string sql) {
  if (g_search_db.empty()) {
    state.SkipWithError("no database (UpsertBatch must run first)");
    return;
  }
  kelvrin::sqldb::ConnSettings settings;
  settings.filename = ks::ReadOnlyURI(g_search_db);
  settings.uri = true;
  settings.read_only = true;
  settings.interruptible_functions = state.range(0) == 1;
  auto conn = kelvrin::sqldb::Conn::Open(settings);
  if (!conn.ok()) {
    state.SkipWithError(conn.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto stmt = (*conn)->Prepare(sql);
    kelvrin::Error err = stmt.ok() ? stmt->Run() : stmt.error();
    if (err) {
      state.SkipWithError(err.message().c_str());
      return;
    }
  }
}

void Worst(benchmark::State& state, std::string sql) {
  kelvrin::sqldb::ConnSettings settings;
  settings.filename = ":memory:";
  settings.max_length = 16 << 20;
  settings.max_memory = int64_t{64} << 20;
  settings.interruptible_functions = state.range(0) == 1;
  auto conn = kelvrin::sqldb::Conn::Open(settings);
  if (!conn.ok()) {
    state.SkipWithError(conn.error().message().c_str());
    return;
  }
  int interrupted = 0;
  for (auto _ : state) {
    (*conn)->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    auto stmt = (*conn)->Prepare(sql);
    kelvrin::Error err = stmt.ok() ? stmt->Run() : stmt.error();
    if (err && err.message().find("time limit") != std::string::npos) ++interrupted;
    (*conn)->ClearInterrupt();
  }
  state.counters["interrupted"] = interrupted;
}

// A text of `chars` characters of `bytes` bytes each (a lead byte and
// continuation bytes, as invalid UTF-8 allows), built in SQL.
std::string LongChars(int chars, int bytes) {
  return "replace(printf('%.*c', " + std::to_string(chars) + ", 'x'), 'x', CAST(x'c3' AS TEXT) || " +
         "replace(printf('%.*c', " + std::to_string(bytes - 1) + ", 'y'), 'y', CAST(x'80' AS TEXT)))";
}

std::string HundredPaths() {
  std::string paths;
  for (int i = 0; i < 100; ++i) paths += ", '$[999999]'";
  return paths;
}

std::vector<std::string> MakeQueries(int words, bool selective) {
  std::mt19937 rng(7 + words);
  std::uniform_int_distribution<int> word(0, kVocabulary - 1);
  std::uniform_int_distribution<int> sku(0, kRecords / 10 - 1);
  std::vector<std::string> out;
  for (int i = 0; i < 500; ++i) {
    std::string q = selective ? std::string("sku").append(std::to_string(sku(rng))) : Word(word(rng));
    for (int w = 1; w < words; ++w) q.append(" ").append(Word(word(rng)));
    out.push_back(q);
  }
  return out;
}

}  // namespace

BENCHMARK(BM_UpsertBatch)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
// Args: rows per transaction (0: all in one; 100: the batch shape), and
// whether the FTS rows go in ascending row id order.
BENCHMARK(BM_PlainInserts)
    ->Args({0, 0})
    ->Args({100, 0})
    ->Args({0, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Search, selective_1word, MakeQueries(1, true))->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Search, common_1word, MakeQueries(1, false))->Iterations(500)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Search, common_2words, MakeQueries(2, false))->Iterations(500)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Search, common_3words, MakeQueries(3, false))->Iterations(500)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BoundedSearch, selective_1word, MakeQueries(1, true))->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BoundedSearch, common_1word, MakeQueries(1, false))->Iterations(500)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Query, count_by_type, std::string("SELECT resource_type, count(*) FROM resources GROUP BY 1"))
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Query, latest_25, std::string("SELECT data FROM resources ORDER BY updated_at DESC, id LIMIT 25"))
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Query, extract_where,
                  std::string("SELECT json_extract(data, '$.name') AS name FROM resources "
                              "WHERE resource_type = 'offers' AND id > 'sku5' ORDER BY id LIMIT 100"))
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_CAPTURE(Functions, like_scan, std::string("SELECT count(*) FROM resources WHERE data LIKE '%sku12%'"))
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Functions, instr_scan, std::string("SELECT count(*) FROM resources WHERE instr(data, 'sku12') > 0"))
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Functions, instr_product,
                  std::string("SELECT instr(printf('%.*c', 100000, 'a'), printf('%.*c', 25000, 'a') || 'b')"))
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Functions, replace_product,
                  std::string("SELECT replace(printf('%.*c', 100000, 'a'), printf('%.*c', 25000, 'a') || 'b', 'x')"))
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Functions, like_product,
                  std::string("SELECT printf('%.*c', 100000, 'a') LIKE '%' || printf('%.*c', 5000, 'a') || 'b'"))
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(Worst, printf_precision, std::string("SELECT length(printf('%.500000000c', 'x'))"))
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Worst, printf_three_precisions,
                  std::string("SELECT length(printf('%.200000000c%.200000000c%.200000000c', 'x', 'y', 'z'))"))
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Worst, glob_large_set,
                  std::string("SELECT printf('%.*c', 200000, 'b') GLOB '*[' || printf('%.*c', 49990, 'a') || ']*'"))
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Worst, like_long_chars,
                  "SELECT " + LongChars(2000, 8000) + " LIKE '%' || printf('%.*c', 1000, '_') || 'b%'")
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Worst, trim_large_set,
                  std::string("SELECT length(trim(printf('%.*c', 8000000, 'a') || 'c', printf('%.*c', 1000000, 'b') || 'a'))"))
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Worst, instr_16m,
                  std::string("SELECT instr(printf('%.*c', 16000000, 'a'), printf('%.*c', 1000000, 'a') || 'b')"))
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Worst, replace_16m,
                  std::string("SELECT length(replace(printf('%.*c', 16000000, 'a'), printf('%.*c', 1000000, 'a') || "
                              "'b', 'x'))"))
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Worst, json_extract_100_paths,
                  "SELECT length(json_extract('[' || replace(printf('%.*c', 999999, 'x'), 'x', '1,') || '1]'" +
                      HundredPaths() + "))")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void KeptHandle(benchmark::State& state) {
  std::string dir = TempDir();
  const std::string top = dir;
  for (int64_t i = 0; i < state.range(0); ++i) {
    dir += "/d" + std::to_string(i);
    std::filesystem::create_directory(dir);
  }
  const std::string path = dir + "/data.db";
  {
    auto st = ks::Store::OpenWithContext(kelvrin::cliutil::Context::Background(), path);
    if (!st.ok()) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
    (*st)->Close();
  }
  ks::ReadOnlyShelf shelf(ks::Options{}, 1);
  for (auto _ : state) {
    auto loan = shelf.Take(path, nullptr, std::chrono::milliseconds(0));
    if (!loan.ok()) {
      state.SkipWithError(loan.error().message().c_str());
      break;
    }
  }
  state.counters["walks"] = static_cast<double>(shelf.opened());
  shelf.Clear();
  std::filesystem::remove_all(top);
}
BENCHMARK(KeptHandle)->Arg(1)->Arg(16)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_upsert_rate > 0 && g_plain_rate > 0 && g_ascending_rate > 0) {
    std::printf(
        "UpsertBatch %.0f records/s; plain inserts %.0f records/s (UpsertBatch at %.0f%%); "
        "plain inserts with ascending FTS row ids %.0f records/s (UpsertBatch at %.0f%%)\n",
        g_upsert_rate, g_plain_rate, 100.0 * g_upsert_rate / g_plain_rate, g_ascending_rate,
        100.0 * g_upsert_rate / g_ascending_rate);
  }
  if (!g_search_db.empty()) {
    std::filesystem::remove_all(std::filesystem::path(g_search_db).parent_path());
  }
  return 0;
}
