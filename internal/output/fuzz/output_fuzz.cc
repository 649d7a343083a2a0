// Fuzz target of the output pipeline on raw documents: field selection,
// compaction, CSV, the client-side limit and the whole pipeline with its
// flags, as a command's answer goes through them. The first byte holds the
// flags (bit 0 --compact, bit 1 --csv, bit 2 --quiet) and the limit (the
// other five bits); then the --select text up to the first line feed; the
// rest is the document. What selection, compaction and the limit make of a
// valid document is valid.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/output/output.h"
#include "internal/command/writer.h"
#include "internal/jsontext/json.h"
#include "tests/fuzz/require.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvrin;
  using fuzz::Require;
  if (size == 0) return 0;
  unsigned flags = data[0];
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t line = input.find('\n');
  std::string_view select = line == std::string_view::npos ? "" : input.substr(0, line);
  std::string_view doc = line == std::string_view::npos ? input : input.substr(line + 1);
  bool valid = jsontext::Valid(doc);

  std::string selected = output::filterFields(doc, select);
  std::string compacted = output::compactFields(doc);
  std::string limited = output::truncateJSONArray(doc, flags >> 3);
  if (valid) {
    Require(jsontext::Valid(selected), "selection made invalid JSON");
    Require(jsontext::Valid(compacted), "compaction made invalid JSON");
    Require(jsontext::Valid(limited), "the limit made invalid JSON");
  }
  command::StringWriter csv;
  (void)output::printCSV(csv, doc);

  output::OutputOptions opts;
  opts.selectFields = std::string(select);
  opts.compact = flags & 1;
  opts.csv = flags & 2;
  opts.quiet = flags & 4;
  opts.asJSON = true;
  command::StringWriter out, err;
  Error e = output::printOutputWithFlags(out, doc, opts, &err);
  if (valid && !opts.quiet && !opts.csv) {
    Require(!e, "the pipeline refused a valid document");
    Require(jsontext::Valid(out.str()), "the pipeline printed invalid JSON");
  }
  return 0;
}
