// The output pipeline: every structured result of kelvrin leaves the
// program here. A command hands over one JSON document and the output
// options; the pipeline narrows it (--select) or shrinks it (--compact), then
// prints nothing (--quiet), CSV (--csv), indented JSON (--json, or any writer
// that is not a terminal) or, on a terminal, a table or cards.
//
// Every JSON text written here escapes &, <, > and U+2028/U+2029 inside
// strings. Selection and the client-side limit keep the document's digits
// and the key order of values kept whole; compaction, CSV and the terminal
// views read numbers as doubles where the double is the same number and keep
// the digits of any other (12345678901234567890 stays as it is). Deep
// documents are walked without recursion.
// A failed write to the writer is returned as an error.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/output/options.h"
#include "internal/output/terminal.h"

namespace kelvrin::output {

// Encodes the value as compact JSON and hands it to printOutputWithFlags.
// `err` receives the long-table hint (nullptr: the process's standard error).
Error printJSONFiltered(Writer& w, const nlohmann::json& value, const OutputOptions& opts,
                        Writer* err = nullptr);
Error printJSONFiltered(Writer& w, const nlohmann::ordered_json& value,
                        const OutputOptions& opts, Writer* err = nullptr);

// Applies, in order: --select (else --compact), --quiet, --csv, then
// printOutput with --json.
Error printOutputWithFlags(Writer& w, std::string_view document, const OutputOptions& opts,
                           Writer* err = nullptr);

// The final printer. With asJSON or a writer that is not a terminal: the
// document indented with two spaces and a line feed (its own key order and
// digits; invalid JSON is an error and nothing is written). On a terminal: a
// non-empty list of objects as a table or cards (then, from 25 rows, the
// hint "Showing N results..." on `err`), an object (or null) as indented JSON
// with sorted keys, anything else as its text and a line feed.
// `color` lets a table or cards use colour.
Error printOutput(Writer& w, std::string_view document, bool asJSON, Writer* err = nullptr,
                  bool color = false);

// --select: keeps the named paths (case-insensitive; createdat and
// created-at also match createdAt), descending into the lists of an
// envelope when nothing at its top level matches. Returns the document
// unchanged when the text names no path or the document is neither a list
// nor an object. Never fails.
std::string filterFields(std::string_view document, std::string_view selectText);

// --compact: for a list of objects keeps the key fields, the fields that at
// least 4 in 5 rows hold (heavy fields never by frequency); for an object
// drops description, comments and attachments. Anything else unchanged.
std::string compactFields(std::string_view document);

// --csv: a list of objects as CSV (columns: all keys, sorted; names and cells
// quoted as RFC 4180 asks, a bare carriage return included); anything else
// (or an empty list) as its text and a line feed. The text is written as its
// rows are made, in slices of about 64 KiB, never held whole. Names and
// cells are outside values: quoted on their exact bytes, shown escaped on a
// terminal.
Error printCSV(Writer& w, std::string_view document);

// The first n elements of a JSON list longer than n, compact; otherwise the
// document unchanged.
std::string truncateJSONArray(std::string_view document, long long n);

// Internal steps, exposed for tests.
std::string camelToKebab(std::string_view s);

}  // namespace kelvrin::output
