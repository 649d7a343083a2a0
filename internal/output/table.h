// Tables and cards: how a terminal shows a list of records to a person.
// Flat rows become an aligned table of at most six columns chosen by a
// fixed ranking of field names; wide or nested rows become cards, one per
// row, with a title line and indented details. Only the first row decides
// the layout and the fields.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/output/options.h"
#include "internal/output/terminal.h"

namespace kelvrin::output {

// False when any of --json, --csv, --compact, --quiet, --plain is set or
// --select is not empty; otherwise whether the writer is a terminal.
bool wantsHumanTable(const Writer& w, const OutputOptions& opts);

// Prints a list of objects (a JSON list; null elements count as empty
// objects) as a table or as cards; an empty list prints nothing. Headers
// and card titles are bold when `color` (OutputOptions::color). The error
// is that of writing the output.
Error printAutoTable(Writer& w, const nlohmann::json& rows, bool color);

// The scalar fields of a row in display order: by tier (id and name first,
// then dates, status, amounts, kinds, the rest, booleans last), equal tiers
// in the row's key order. With skipEmpty, fields whose cell text is empty
// are left out.
std::vector<std::string> prioritizeFields(const nlohmann::json& row, bool skipEmpty);

// Words of a name: split at underscores, hyphens and lower-to-upper case
// changes, each word in lower case.
std::vector<std::string> splitCamelCase(std::string_view s);

// One cell's text: empty for null, integers without decimals, other numbers
// with two, the date of a date-time, long texts cut to 57 bytes and "..."
// (never inside a UTF-8 character), objects by their name or id, lists of
// objects as summary lines (beginning with a line feed).
std::string formatCellValue(const nlohmann::json& v);

}  // namespace kelvrin::output
