// Raw JSON views for the output pipeline. Selection, compaction and the
// client-side limit work on the document's own bytes: they take lists and
// objects apart into spans of raw text without building a tree, so values
// kept whole keep their digits and key order and big answers stay fast.
// Escaping of strings and the text of doubles come from internal/jsontext.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvrin::cli::rawjson {

// One member of an object: its name (decoded) and its value (raw text
// without surrounding white space).
struct Member {
  std::string name;
  std::string_view value;
};

// JSON white space removed at both ends.
std::string_view trim(std::string_view doc);

// True when the text is exactly one valid JSON value (white space around it
// allowed; nesting deeper than 10000 is invalid).
bool valid(std::string_view doc);

// True when the text is the literal null (white space around it allowed).
bool isNull(std::string_view doc);

// When the text is exactly one valid JSON list, its elements; else false.
bool array(std::string_view doc, std::vector<std::string_view>* out);

// When the text is exactly one valid JSON object, its members in written
// order (duplicates included); else false.
bool object(std::string_view doc, std::vector<Member>* out);

// The same for text already known to be one valid JSON value: only quotes,
// escapes and brackets are looked at (fast; wrong answers on invalid text).
bool arrayOfValid(std::string_view doc, std::vector<std::string_view>* out);
bool objectOfValid(std::string_view doc, std::vector<Member>* out);

// One element of a list of objects: its members, or null.
struct ObjectRow {
  bool null = false;
  std::vector<Member> members;
};
// When the text (known to be valid) is a list whose elements are all
// objects or null, its rows in one pass; else false.
bool objectListOfValid(std::string_view doc, std::vector<ObjectRow>* rows);

// Members in byte order of their names; of duplicate names the last wins
// (as when decoding into a map).
void sortMembers(std::vector<Member>* members);

// Appends a JSON string for `name`, with the HTML-safe escapes.
void appendName(std::string& out, std::string_view name);

// Appends a valid JSON value without insignificant white space, with &, <,
// > and U+2028/U+2029 inside strings escaped. Digits and key order stay.
void appendCompact(std::string& out, std::string_view value);

// Appends a valid JSON value as decoding it (numbers as doubles, objects as
// maps) and encoding it again would: keys in byte order with the last of
// duplicates, numbers in the shortest form that reads back the same double,
// strings re-escaped. False when a number does not fit a double; `out` may
// then hold part of the value.
bool appendNormalized(std::string& out, std::string_view value);

}  // namespace kelvrin::cli::rawjson
