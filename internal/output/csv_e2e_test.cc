// --csv of the built kelvrin over an answer whose rows each hold a key of
// their own: the CSV has a column for every key (rows x columns of text),
// and the program writes it row by row, so its memory follows the answer,
// not the text.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "tests/support/fake_service.h"
#include "tests/support/peak_memory.h"
#include "tests/support/piped_program.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace kelvrin::output {
namespace {

using testing::FakeResponse;
using testing::FakeService;
using testing::ProgramPath;
using testing::Sandbox;

std::string key(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "c%05d", i);
  return name;
}

TEST(CSVE2E, WideAnswerIsWrittenRowByRow) {
  // 10,000 rows of one key each: a 190 KB answer, 100 MB of CSV. Held whole,
  // the text and its copies took more than twice that.
  constexpr int kRows = 10000;
  std::string body = "[";
  for (int i = 0; i < kRows; i++) {
    if (i > 0) body += ',';
    body += "{\"" + key(i) + "\":" + std::to_string(i) + "}";
  }
  body += "]";
  FakeService svc;
  svc.Script("GET", "/v1/client/level-info", FakeResponse::Json(200, body));
  Sandbox sb;
  auto env = sb.BaseEnv();
  env["KELVRIN_APP_TOKEN"] = "test-app-token-0001";
  env["KELVRIN_BASE_URL_OVERRIDE"] = svc.base_url();
  testing::PipedProgram program(
      ProgramPath("kelvrin"),
      {.args = {"rewards", "level-info", "--user-id", "U", "--no-cache", "--csv"},
       .env = env,
       .work_dir = sb.work_dir(),
       .stderr_to_null = true});
  ASSERT_GT(program.pid(), 0) << program.error();
  program.CloseInput();

  std::string header;
  for (int i = 0; i < kRows; i++) header += (i > 0 ? "," : "") + key(i);
  auto line = program.ReadLine(testing::kWait);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, header);
  int rows = 0;
  while ((line = program.ReadLine(testing::kWait))) {
    std::string want = std::string(rows, ',') + std::to_string(rows) + std::string(kRows - 1 - rows, ',');
    if (*line != want) {
      ADD_FAILURE() << "row " << rows << " differs";
      break;
    }
    rows++;
  }
  EXPECT_EQ(rows, kRows);
  auto exit = program.Wait(testing::kWait);
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(WIFEXITED(exit->status) && WEXITSTATUS(exit->status) == 0) << exit->status;
  constexpr long kBoundKiB = 48 * 1024;
  EXPECT_PEAK_BELOW_KIB(exit->peak_kib, kBoundKiB);
}

}  // namespace
}  // namespace kelvrin::output
