// Pages of publisher offers of about 1.5 KB each, served by a fake service
// the way the API pages them (a `data` array and a `next_cursor` member), for
// benchmarks and tests that sync many records.
//
//   FakeService svc;
//   ServeOfferPages(svc, 500);   // 500 pages of 100 offers: 50,000 records
//   ... kelvrin sync --resources publisher-offers ...
#pragma once

#include <string>

#include "tests/support/fake_service.h"

namespace kelvrin::testing {

// Offer number `i`: an object of about 1.5 KB with the id "offer-<i>".
std::string OfferRecord(int i);
// A JSON array of `count` offers starting at number `first`.
std::string OfferPage(int first, int count);
// GET /v2/publishers/offers answers `pages` pages of 100 offers; the cursor
// of page k (from 0) is "c<k>", and the last page has no next cursor. The
// bodies are made here, once, so that serving them costs the service little.
void ServeOfferPages(FakeService& svc, int pages);

}  // namespace kelvrin::testing
