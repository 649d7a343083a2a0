// Throughput of the output pipeline on a 4 MiB list answer, beside a plain
// re-indenting copy of the same bytes (the cost of printing it as --json);
// and of selection and compaction on a 4 MiB answer nested 9,990 deep, whose
// cost must grow with its size alone, not with size times depth; and of a CSV
// whose rows each hold a key of their own (a column per row); and of a table
// on a terminal whose cells mix scripts and emoji (each cell measured in
// columns).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "internal/jsontext/json.h"
#include "internal/output/output.h"
#include "internal/output/output_testing.h"

namespace {

using kelvrin::output::BufferWriter;
using kelvrin::output::OutputOptions;

// Records shaped like API answers: key fields, a long text, amounts, a
// nested object, a list of tags and a 20-digit integer.
const std::string& listAnswer() {
  static const std::string doc = [] {
    std::string d = "[";
    for (int i = 0; d.size() < (4u << 20); i++) {
      if (i > 0) d += ",";
      std::string n = std::to_string(i);
      d += "{\"id\":" + n + ",\"name\":\"Offer number " + n +
           "\",\"status\":\"active\",\"created_at\":\"2024-05-01T10:00:00Z\","
           "\"amount\":" + n + ".25,\"currency\":\"USD\",\"payout_id\":12345678901234567890,"
           "\"description\":\"Complete the survey about shopping habits & preferences to "
           "earn points; takes about ten minutes.\",\"is_featured\":" +
           (i % 2 ? "true" : "false") +
           ",\"country\":\"DE\",\"app\":{\"id\":\"app-" + n +
           "\",\"name\":\"Sample app\"},\"tags\":[\"survey\",\"short\",\"mobile\"],"
           "\"clicks\":" + std::to_string(i * 7 % 1000) + "}";
    }
    return d + "]";
  }();
  return doc;
}

// Objects nested 9,990 deep, each with some 400 bytes of its own, in a list
// of one row (compaction keeps the nested value and normalises it).
std::string deepAnswer() {
  const std::string text(400, 'x');
  std::string d = "[{\"id\":1,\"deep\":";
  for (int i = 0; i < 9990; i++) d += "{\"text\":\"" + text + "\",\"n\":1.50,\"a\":";
  d += "null";
  d.append(9990, '}');
  return d + "}]";
}

// Envelopes nested 9,990 deep (each holds the next one in a list), with some
// 800 bytes of their own each: selection of a name that none of them holds
// descends through all of them.
std::string deepEnvelopes() {
  const std::string text(800, 'x');
  std::string d;
  for (int i = 0; i < 4995; i++) d += "{\"text\":\"" + text + "\",\"a\":[";
  d += "null";
  for (int i = 0; i < 4995; i++) d += "]}";
  return d;
}

void run(benchmark::State& state, const OutputOptions& opts,
         const std::string& doc = listAnswer()) {
  BufferWriter out;
  for (auto _ : state) {
    out.clear();
    if (kelvrin::Error err = kelvrin::output::printOutputWithFlags(out, doc, opts)) {
      state.SkipWithError(err.message().c_str());
      break;
    }
    benchmark::DoNotOptimize(out.str().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(doc.size()));
}

void BM_IndentCopy(benchmark::State& state) {
  const std::string& doc = listAnswer();
  for (auto _ : state) {
    std::string indented;
    (void)kelvrin::jsontext::IndentStreamed(doc, kelvrin::jsontext::AppendTo(&indented));
    benchmark::DoNotOptimize(indented.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(doc.size()));
}

void BM_JSON(benchmark::State& state) {
  OutputOptions o;
  o.asJSON = true;
  run(state, o);
}

void BM_Select(benchmark::State& state) {
  OutputOptions o;
  o.asJSON = true;
  o.selectFields = "id,name,status,app.name";
  run(state, o);
}

void BM_Compact(benchmark::State& state) {
  OutputOptions o;
  o.asJSON = true;
  o.compact = true;
  run(state, o);
}

void BM_CSV(benchmark::State& state) {
  OutputOptions o;
  o.csv = true;
  run(state, o);
}

// A list whose rows each hold a key of their own: the CSV has a column for
// every key, rows x columns of text. The writer keeps no text, only the
// size of the largest write: the text is handed over row by row, never held
// whole (the counter "largest_write" stays near one row).
void BM_WideCSV(benchmark::State& state) {
  static const std::string doc = [] {
    std::string d = "[";
    for (int i = 0; i < 4000; i++) d += (i > 0 ? ",{\"k" : "{\"k") + std::to_string(i) + "\":" + std::to_string(i) + "}";
    return d + "]";
  }();
  struct Counting : kelvrin::output::Writer {
    using kelvrin::output::Writer::Write;
    kelvrin::Error Write(std::string_view bytes) override {
      total += bytes.size();
      largest = std::max(largest, bytes.size());
      return kelvrin::Error();
    }
    size_t total = 0, largest = 0;
  } out;
  OutputOptions o;
  o.csv = true;
  for (auto _ : state) {
    if (kelvrin::Error err = kelvrin::output::printOutputWithFlags(out, doc, o)) {
      state.SkipWithError(err.message().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(out.total));
  state.counters["largest_write"] = static_cast<double>(out.largest);
}

// 2,000 rows of accented, Devanagari, CJK and emoji text drawn as a table
// on a terminal: every cell is measured in columns to pad it.
void BM_MixedScriptTable(benchmark::State& state) {
  static const std::string doc = [] {
    std::string d = "[";
    for (int i = 0; i < 2000; i++) {
      std::string n = std::to_string(i);
      d += (i > 0 ? ",{\"id\":" : "{\"id\":") + n;
      d += ",\"name\":\"Caf\\u00e9 \\u2615 n\\u00famero " + n + " \\u4e2d\\u6587\\u540d\\u79f0\"";
      d += ",\"city\":\"\\u0915\\u0901\\u0935\\u093f \\u05d1\\u05b0\\u05e8\"";
      d += ",\"badge\":\"\\ud83d\\ude80\\u2b50" + std::string(i % 3 ? "\\u26a1" : "") + "\"";
      d += ",\"note\":\"ok \\ud83c\\udf21 \\uac00\\ub098\\ub2e4\"}";
    }
    return d + "]";
  }();
  kelvrin::output::TerminalBuffer out;
  BufferWriter err;
  for (auto _ : state) {
    out.clear();
    if (kelvrin::Error e = kelvrin::output::printOutput(out, doc, false, &err)) {
      state.SkipWithError(e.message().c_str());
      break;
    }
    benchmark::DoNotOptimize(out.str().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}

void BM_DeepCompact(benchmark::State& state) {
  OutputOptions o;
  o.compact = true;
  o.quiet = true;  // the indented text of such an answer is some hundreds of MB
  static const std::string doc = deepAnswer();
  run(state, o, doc);
}

void BM_DeepSelect(benchmark::State& state) {
  OutputOptions o;
  o.selectFields = "id";
  o.quiet = true;
  static const std::string doc = deepEnvelopes();
  run(state, o, doc);
}

BENCHMARK(BM_IndentCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JSON)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Select)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Compact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CSV)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WideCSV)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MixedScriptTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeepCompact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeepSelect)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
