// Page envelopes and cursors: the items, the next cursor and the has-more
// flag of any list answer shape the service uses. Pure functions of the
// body.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/cmdcore/errors.h"

namespace kelvrin::localdata {

struct PageItems {
  std::vector<std::string> items;
  std::string next_cursor;
  bool has_more = false;
};

struct FoundPageItems {
  std::vector<std::string> items;
  bool found = false;
};

struct PageCursor {
  std::string next_cursor;
  bool has_more = false;
};

// `cursorParam` is the query parameter of the loop's cursor ("page").
PageItems extractPageItems(std::string_view body, std::string_view cursorParam);
FoundPageItems extractItemsByKnownKeys(const cmdcore::RawObject& object);
FoundPageItems extractItemsFromEnvelope(const cmdcore::RawObject& object);
FoundPageItems extractSingleObjectArraySibling(const cmdcore::RawObject& object);
FoundPageItems extractObjectArray(std::string_view raw);
PageCursor extractPaginationFromEnvelope(const cmdcore::RawObject& object, std::string_view cursorParam);
std::string findCursorInMap(const cmdcore::RawObject& object, const std::vector<std::string>& names);
std::string nextCursorFromLinks(const cmdcore::RawObject& object, std::string_view cursorParam);
std::string nextCursorFromTopLevelURL(const cmdcore::RawObject& object, std::string_view cursorParam);
std::string cursorFromNextURL(std::string_view url, std::string_view cursorParam);
bool isFollowableNextURL(std::string_view text);
// (value, found)
std::pair<bool, bool> pageExplicitHasMore(std::string_view body);
std::pair<bool, bool> envelopeExplicitHasMore(const cmdcore::RawObject& object);
bool isEmptyPageResponse(std::string_view body);
bool isEmptyPageEnvelope(const cmdcore::RawObject& object);
bool envelopeReportsFailure(const cmdcore::RawObject& object);
bool hasExactlyOneNullArrayWithZeroCount(const cmdcore::RawObject& object);
bool hasExactlyOneEmptyArray(const cmdcore::RawObject& object);
bool isZeroCountField(std::string_view name, std::string_view raw);

}  // namespace kelvrin::localdata
