// The terms of the full-text queries a client's statement reads, bounded.
// The engine builds a chain of NOT operators ("a NOT b NOT c ...") as a
// tree as deep as the chain and walks it with one frame of its stack per
// level, and a query is a value a statement may compute at any length: a
// chain of a few hundred thousand terms would run a query thread out of
// stack. Each term of a query is one call of its tokenizer, so the
// tokenizers count them.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"

struct sqlite3;

namespace kelvrin::sqldb {

// Terms of full-text queries read in one step of a statement (one row of
// its answer, or its whole work when it answers one row): a chain of NOT
// operators this long nests the engine's calls some 10 MiB deep, well
// within a query thread's stack (base::kQueryThreadStack). More fails the
// statement with QueryTermsMessage.
inline constexpr int64_t kMaxQueryTermsPerStep = 100000;

// "full-text queries read more than N terms in one step".
std::string QueryTermsMessage();

// Puts a counting tokenizer in front of each of the engine's tokenizers on
// `db` (after InstallInterruptibleWork, in front of its watched ones).
Error CountQueryTerms(sqlite3* db);

// Starts the count of this thread's step anew (before each step).
void StartQueryTermCount();
// Whether the count of this thread's step passed the bound since the last
// call, which clears it.
bool TakeQueryTermRefusal();

}  // namespace kelvrin::sqldb
