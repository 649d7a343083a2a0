/*
 * Counts, per thread, the tokenizer calls that full-text queries make during one statement step,
 * and fails the call that passes kMaxQueryTermsPerStep, setting a flag. StartQueryTermCount resets
 * the count before each step. TakeQueryTermRefusal reads and clears the flag afterwards.
 * CountQueryTerms installs the counting front on a connection.
 */
#include "internal/sqldb/client_fts.h"

#include <utility>

#include "internal/sqldb/fts5_api.h"

namespace kelvrin::sqldb {

namespace {

thread_local int64_t t_terms = 0;
thread_local bool t_refused = false;
// A tokenizer that calls another (porter calls the one it stems for) is
// counted once.
thread_local bool t_inside = false;

int TokenizeCounting(const TokenizerFront& front, Fts5Tokenizer* inner, void* ctx, int flags, const char* text, int n,
                     TokenSink token) {
  const bool outer = !t_inside;
  // Only query tokenizing is counted; text tokenized for indexing passes uncounted.
  if (outer && (flags & FTS5_TOKENIZE_QUERY) != 0 && ++t_terms > kMaxQueryTermsPerStep) {
    t_refused = true;
    return SQLITE_ERROR;
  }
  t_inside = true;
  int rc = front.inner.xTokenize(inner, ctx, flags, text, n, token);
  // Only the outermost call clears t_inside, so a nested tokenizer returning leaves it set for its
  // caller.
  if (outer) t_inside = false;
  return rc;
}

}  // namespace

std::string QueryTermsMessage() {
  return "full-text queries read more than " + std::to_string(kMaxQueryTermsPerStep) + " terms in one step";
}

void StartQueryTermCount() {
  t_terms = 0;
  t_inside = false;
}

bool TakeQueryTermRefusal() { return std::exchange(t_refused, false); }

Error CountQueryTerms(sqlite3* db) {
  TokenizerFront counting;
  counting.tokenize = TokenizeCounting;
  return PutInFrontOfTokenizers(db, counting, "counting the terms of the tokenizer");
}

}  // namespace kelvrin::sqldb
