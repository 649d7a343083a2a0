// The JSON functions whose work on a client's query recurses once for each
// component of a path, bounded before they run. The engine builds the
// objects and arrays a path of json_set or json_insert names but does not
// find with one frame of its stack per component, and a path is a value a
// query may compute at any length: a path of 80,000 missing keys ran a
// thread of eight megabytes out of stack. Every other JSON function of a
// client's query recurses at most as deep as the document it reads, which
// the engine's own nesting limit (kMaxJsonNesting) bounds.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"

struct sqlite3;

namespace kelvrin::sqldb {

// The engine's nesting limit of a JSON document it reads: one nested deeper
// does not read as JSON.
inline constexpr std::size_t kMaxJsonNesting = 2000;
// Components of one path of json_set or json_insert: as many as a document
// the engine reads may nest, so that what a path makes can be read again.
inline constexpr std::size_t kMaxJsonPathComponents = kMaxJsonNesting;

// The components of a JSON path ("$.a[2].\"b.c\"" has three), counted as
// the engine splits them; a malformed path counts at least as many as the
// engine would look at before it gives up.
std::size_t JsonPathComponents(std::string_view path);

// "json path has N components, more than the limit of M".
std::string JsonPathTooLongMessage(std::size_t components);

// Replaces json_set and json_insert on `db` by versions that refuse a path
// of more than kMaxJsonPathComponents components with
// JsonPathTooLongMessage, counted in the path's text as the engine reads it
// (a blob's or a number's too), and else hand the call to the engine's own
// (FindBuiltinFunction), which answers it as it answers its own calls. When
// the engine's own cannot be found, their calls fail saying why.
Error BoundJsonPaths(sqlite3* db);

}  // namespace kelvrin::sqldb
