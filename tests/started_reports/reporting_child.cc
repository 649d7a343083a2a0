// A program that makes one sanitizer report of the kind its first argument
// names, when built with that sanitizer: "undefined" (a signed overflow,
// UndefinedBehaviorSanitizer), "address" (a write to a freed heap block,
// AddressSanitizer) or "race" (two threads writing one variable,
// ThreadSanitizer). Exits 0 when it was not stopped.
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

// Written by two threads at once for "race"; read at the end, so that the
// writes stay.
int reporting_child_shared = 0;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: reporting_child undefined|address|race\n");
    return 2;
  }
  // From the arguments, so that the compiler cannot see what comes.
  const int one = argc - 1;
  if (std::strcmp(argv[1], "undefined") == 0) {
    volatile int most = INT_MAX;
    volatile int past = most + one;
    return past == 0 ? 3 : 0;
  }
  if (std::strcmp(argv[1], "address") == 0) {
    // A write to a freed block (which UndefinedBehaviorSanitizer does not
    // see, so that this report is AddressSanitizer's).
    char* block = new char[8];
    char* at = block;
    asm volatile("" : "+r"(at));  // that it is `block`, the compiler no longer knows
    delete[] block;
    at[one] = 1;
    return 0;
  }
  if (std::strcmp(argv[1], "race") == 0) {
    // Neither thread waits for the other's write.
    auto bump = [] { reporting_child_shared = reporting_child_shared + 1; };
    std::thread a(bump), b(bump);
    a.join();
    b.join();
    return reporting_child_shared > 2 ? 3 : 0;
  }
  std::fprintf(stderr, "reporting_child: unknown kind %s\n", argv[1]);
  return 2;
}
