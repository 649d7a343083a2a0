// Fuzz target of the sync loop's page envelopes: the items, the next cursor
// and the has-more flag of an arbitrary list answer. The first line of the
// input is the loop's cursor parameter, the rest the page body. Every item
// taken from a valid body is itself one valid JSON value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/localdata/envelopes.h"
#include "internal/jsontext/json.h"
#include "tests/fuzz/require.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvrin;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t line = input.find('\n');
  std::string_view cursor_param = line == std::string_view::npos ? "page" : input.substr(0, line);
  std::string_view body = line == std::string_view::npos ? input : input.substr(line + 1);

  localdata::PageItems page = localdata::extractPageItems(body, cursor_param);
  if (jsontext::Valid(body)) {
    for (const std::string& item : page.items) fuzz::Require(jsontext::Valid(item), "an item is not valid JSON");
  }
  if (!page.next_cursor.empty()) fuzz::Require(page.has_more, "a next cursor without has-more");
  (void)localdata::pageExplicitHasMore(body);
  (void)localdata::isEmptyPageResponse(body);
  (void)localdata::cursorFromNextURL(body, cursor_param);
  (void)localdata::isFollowableNextURL(body);
  return 0;
}
