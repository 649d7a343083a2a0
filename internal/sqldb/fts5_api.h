// The full-text engine's interface for tokenizers and auxiliary functions
// (declared in the library's header), and the one way a tokenizer of ours
// is put in front of the engine's own.
#pragma once

#include <sqlite3.h>

#include "internal/base/error.h"

namespace kelvrin::sqldb {

// The full-text engine of `db`, or null when the library has none.
fts5_api* Fts5Api(sqlite3* db);

// Where a token of a text goes (the engine's callback and its context).
using TokenSink = int (*)(void* ctx, int flags, const char* token, int n, int start, int end);

// A tokenizer put in front of one the engine already has under the same
// name: `tokenize` is called for each text in its place, with the one it
// stands in front of (`inner`, `instance`), which it calls to tokenize
// the text, and `stop` and `arg` as given when it was put there.
struct TokenizerFront {
  int (*tokenize)(const TokenizerFront& front, Fts5Tokenizer* instance, void* ctx, int flags, const char* text,
                  int n, TokenSink token) = nullptr;
  bool (*stop)(void* arg) = nullptr;
  void* arg = nullptr;
  // Filled when it is put in front.
  fts5_tokenizer inner{};
  void* inner_context = nullptr;
};

// Puts a copy of `front` in front of each of the engine's tokenizers on
// `db` (unicode61, ascii, porter, trigram, each as it stands now, which may
// be a front put there before). Nothing is done where the library has no
// full-text engine. "<what> <name>: <reason>" where one cannot be put.
Error PutInFrontOfTokenizers(sqlite3* db, const TokenizerFront& front, const char* what);

}  // namespace kelvrin::sqldb
