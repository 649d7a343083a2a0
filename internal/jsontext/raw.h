// Raw JSON views: lists and objects taken apart into spans of the
// document's own text without building a tree, so values kept whole keep
// their digits and key order and big answers stay fast. The output
// pipeline's selection, compaction and client-side limit work on them, and
// so do the readers of envelopes and error bodies. Checking goes through the
// one scanner of this layer.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvrin::jsontext::raw {

// One member of an object: its name (decoded: escapes resolved, invalid
// UTF-8 and lone surrogate escapes read as U+FFFD) and its value (raw text
// without surrounding white space).
struct Member {
  std::string name;
  std::string_view value;
};

// JSON white space removed at both ends.
std::string_view trim(std::string_view doc);

// True when the text is exactly one valid JSON value (white space around it
// allowed; nesting deeper than jsontext::kMaxDepth is invalid).
bool valid(std::string_view doc);

// True when the text is the literal null (white space around it allowed).
bool isNull(std::string_view doc);

// When the text is exactly one valid JSON list, its elements; else false.
bool array(std::string_view doc, std::vector<std::string_view>* out);

// When the text is exactly one valid JSON object, its members in written
// order (duplicates included); else false.
bool object(std::string_view doc, std::vector<Member>* out);

// Where every list and object of a valid document ends, found in one pass.
// With it, taking a value apart costs the size of its own items rather than
// of everything nested in them, so a walk down a deep document stays linear.
class Ends {
 public:
  // `doc` must be valid JSON and outlive the index.
  explicit Ends(std::string_view doc);
  // The position just past the list or object that opens at p; nullptr when
  // no container of the document opens there.
  const char* after(const char* p) const;

 private:
  const char* base_;
  // Offsets of the opening and just past the closing bracket, in order of
  // the opening.
  std::vector<std::pair<size_t, size_t>> spans_;
};

// The same for text already known to be one valid JSON value: only quotes,
// escapes and brackets are looked at (fast; wrong answers on invalid text).
// With `ends` (an index of a document that holds doc), nested lists and
// objects are stepped over without reading them.
bool arrayOfValid(std::string_view doc, std::vector<std::string_view>* out,
                  const Ends* ends = nullptr);
bool objectOfValid(std::string_view doc, std::vector<Member>* out, const Ends* ends = nullptr);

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

// Appends a valid JSON value as decoding it (objects as maps) and encoding
// it again would: keys in byte order with the last of duplicates, strings
// re-escaped, numbers in the shortest form of their double where that is the
// same number and as written where it is not (no digit is lost). Works
// without recursion. False only for text that is not valid.
bool appendNormalized(std::string& out, std::string_view value);

// A list or object being written by writeNested: the opening bracket is out,
// its items follow (the elements of a list in `values`, the members of an
// object in `members`), each with the context it is written in (its entry in
// `ctx`, or `fill` when `ctx` is empty), then the closing bracket.
template <typename Ctx>
struct Container {
  char close = ']';
  std::vector<std::string_view> values;
  std::vector<Member> members;
  std::vector<Ctx> ctx;
  Ctx fill{};
  size_t next = 0;

  bool named() const { return close == '}'; }
  size_t size() const { return named() ? members.size() : values.size(); }
};

// Writes a value and everything nested in it with an explicit stack, so the
// depth of a document never touches the call stack. open(value, ctx, out,
// &container) either writes the whole value and returns false, or writes an
// opening bracket, fills the container and returns true; writeNested writes
// the commas, member names and closing brackets.
template <typename Ctx, typename Open>
void writeNested(std::string& out, std::string_view value, Ctx ctx, Open open) {
  Container<Ctx> first;
  if (!open(value, ctx, out, &first)) return;
  std::vector<Container<Ctx>> stack;
  stack.push_back(std::move(first));
  while (!stack.empty()) {
    Container<Ctx>& top = stack.back();
    if (top.next == top.size()) {
      out += top.close;
      stack.pop_back();
      continue;
    }
    size_t i = top.next++;
    if (i > 0) out += ',';
    std::string_view item = top.values.empty() ? std::string_view() : top.values[i];
    if (top.named()) {
      appendName(out, top.members[i].name);
      out += ':';
      item = top.members[i].value;
    }
    Container<Ctx> child;
    if (open(item, top.ctx.empty() ? top.fill : top.ctx[i], out, &child)) {
      stack.push_back(std::move(child));
    }
  }
}

}  // namespace kelvrin::jsontext::raw
