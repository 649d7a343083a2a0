/*
 * Generates repeatable offer JSON and serves it in pages from a FakeService handler. OfferRecord
 * builds one record from its number, and OfferPage joins records into an array. ServeOfferPages
 * builds every page body up front and shares them with the handler.
 */
#include "tests/support/offer_pages.h"

#include <cstdlib>
#include <memory>
#include <vector>

namespace kelvrin::testing {

std::string OfferRecord(int i) {
  std::string desc;
  // Each word is "w" plus a number below 4000 taken from x, which a fixed multiply-and-add
  // advances per word, so the same i always gives the same text; words are added until the text
  // reaches 1000 characters.
  unsigned x = static_cast<unsigned>(i) * 2654435761u;
  while (desc.size() < 1000) {
    x = x * 1103515245u + 12345u;
    if (!desc.empty()) desc += ' ';
    desc += 'w';
    desc += std::to_string((x >> 8) % 4000);
  }
  return "{\"id\":\"offer-" + std::to_string(i) + "\",\"name\":\"offer " + std::to_string(i) +
         "\",\"status\":\"ACTIVE\",\"type\":\"cpa\",\"currency\":\"USD\",\"payout\":" +
         std::to_string(i % 997) + ".25,\"created_at\":\"2024-05-01T10:00:00Z\"" +
         ",\"url\":\"https://example.com/offers/" + std::to_string(i) + "\"" +
         ",\"description\":\"" + desc + "\",\"active\":true}";
}

std::string OfferPage(int first, int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += OfferRecord(first + i);
  }
  return out + "]";
}

void ServeOfferPages(FakeService& svc, int pages) {
  // The shared_ptr lets the handler's copy keep the bodies alive after this function returns.
  auto bodies = std::make_shared<std::vector<std::string>>();
  bodies->reserve(static_cast<size_t>(pages));
  for (int page = 0; page < pages; ++page) {
    std::string body = "{\"data\":" + OfferPage(page * 100, 100);
    if (page + 1 < pages) body += ",\"next_cursor\":\"c" + std::to_string(page + 1) + "\"";
    bodies->push_back(body + "}");
  }
  svc.Handle("GET", "/v2/publishers/offers", [bodies](const RecordedRequest& r) {
    std::string cursor = r.Param("page");
    // The cursor's first character is skipped, so "c3" gives page 3 and no page parameter gives
    // page 0; any page outside 0..pages-1 gets a 400.
    int page = cursor.empty() ? 0 : std::atoi(cursor.c_str() + 1);
    if (page < 0 || page >= static_cast<int>(bodies->size())) {
      return FakeResponse::Json(400, R"({"error":"no such page"})");
    }
    return FakeResponse::Json(200, (*bodies)[static_cast<size_t>(page)]);
  });
}

}  // namespace kelvrin::testing
