// Instructions per row of the functions a client's connection replaces or
// bounds (ConnSettings::restricted and interruptible_functions), side by
// side with the engine's own on a connection that is otherwise the same
// (in memory, the engine's memory counted against a 64 MiB budget).
//
//   series        x: the rows alone, what every case's rows cost besides
//                 its function
//   json_set      json_set('{"a":1}', '$.b', x): a short path
//   json_insert   json_insert('{"a":1}', '$.b', x)
//   trim          trim('xy' || x || 'yx', 'xy'): a small constant set
//   trim_column   trim(x || 'ab', 'ba' || (x % 2)): a set that changes by row
//
// Each case sums the lengths over a counted series of rows; a row's cost is
// the difference between runs of 2N and N rows, divided by N, counted by
// valgrind --tool=callgrind (the machine's counters may not be open to a
// process, or be there at all in a virtual machine), so the figures are
// the same from run to run. Without valgrind, only the answers are
// checked.
//
//   sqlfunc_bench                    every case, both connections
//   sqlfunc_bench --run CASE ENGINE|CLIENT ROWS
//                                    one run (what callgrind counts)
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "internal/sqldb/conn.h"

namespace ks = kelvrin::sqldb;

namespace {

struct Case {
  const char* name;
  const char* expr;  // of x, the row's number
};

constexpr Case kCases[] = {
    {"series", "x"},
    {"json_set", "json_set('{\"a\":1}', '$.b', x)"},
    {"json_insert", "json_insert('{\"a\":1}', '$.b', x)"},
    {"trim", "trim('xy' || x || 'yx', 'xy')"},
    {"trim_column", "trim(x || 'ab', 'ba' || (x % 2))"},
};

constexpr long kRows = 20000;

std::string Sql(const Case& c, long rows) {
  return "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " + std::to_string(rows) +
         ") SELECT sum(length(" + c.expr + ")) FROM c";
}

// The sum the query answers on a connection as a client's (or the
// engine's own); an error ends the program.
int64_t Run(const Case& c, bool client, long rows) {
  ks::ConnSettings settings;
  settings.filename = ":memory:";
  settings.max_memory = int64_t{64} << 20;
  settings.restricted = client;
  settings.interruptible_functions = client;
  auto conn = ks::Conn::Open(settings);
  if (!conn.ok()) {
    std::cerr << "opening: " << conn.error().message() << "\n";
    exit(1);
  }
  auto stmt = (*conn)->Prepare(Sql(c, rows));
  if (!stmt.ok()) {
    std::cerr << c.name << ": " << stmt.error().message() << "\n";
    exit(1);
  }
  auto row = stmt->Step();
  if (!row.ok() || !*row) {
    std::cerr << c.name << ": " << (row.ok() ? "no row" : row.error().message()) << "\n";
    exit(1);
  }
  return stmt->ColumnValue(0).integer;
}

// Instructions callgrind counts for one run; -1 when it cannot.
long long Counted(const Case& c, bool client, long rows) {
  char dir[] = "/tmp/sqlfunc-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return -1;
  const std::string out = std::string(dir) + "/callgrind.out";
  const std::string command = "valgrind --tool=callgrind --callgrind-out-file=" + out + " " SQLFUNC_BENCH_BINARY
                              " --run " + c.name + (client ? " CLIENT " : " ENGINE ") + std::to_string(rows) +
                              " >/dev/null 2>&1";
  long long total = -1;
  if (system(command.c_str()) == 0) {
    std::ifstream in(out);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("summary: ", 0) == 0 || line.rfind("totals: ", 0) == 0) total = std::stoll(line.substr(line.find(' ') + 1));
    }
  }
  unlink(out.c_str());
  rmdir(dir);
  return total;
}

// Instructions per row, -1 when they cannot be counted.
long long PerRow(const Case& c, bool client) {
  const long long once = Counted(c, client, kRows);
  const long long twice = Counted(c, client, 2 * kRows);
  if (once < 0 || twice < 0) return -1;
  return (twice - once) / kRows;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && strcmp(argv[1], "--run") == 0) {
    for (const Case& c : kCases) {
      if (c.name == std::string(argv[2])) {
        std::cout << Run(c, std::string(argv[3]) == "CLIENT", atol(argv[4])) << "\n";
        return 0;
      }
    }
    std::cerr << "no case " << argv[2] << "\n";
    return 2;
  }
  const bool counted = system("valgrind --version >/dev/null 2>&1") == 0;
  printf("%-12s %14s %14s %8s\n", "case", "engine's own", "client's", "ratio");
  for (const Case& c : kCases) {
    // Both connections answer alike.
    if (Run(c, false, 1000) != Run(c, true, 1000)) {
      std::cerr << c.name << ": the client's connection answers otherwise\n";
      return 1;
    }
    if (!counted) {
      printf("%-12s %14s %14s %8s\n", c.name, "-", "-", "-");
      continue;
    }
    const long long engine = PerRow(c, false);
    const long long client = PerRow(c, true);
    printf("%-12s %14lld %14lld %8.2f\n", c.name, engine, client,
           engine > 0 ? static_cast<double>(client) / static_cast<double>(engine) : 0.0);
  }
  if (!counted) printf("(valgrind is not installed: instructions not counted)\n");
  return 0;
}
