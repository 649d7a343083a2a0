// The seed replay of a fuzz target in normal and sanitizer builds: runs the
// target once on every file of the seed corpus given (the findings kept
// there included) and fails on the first broken property or crash. No
// fuzzing: that is scripts/fuzz.sh. It shows that it reached its end by
// removing the file TEST_PREMATURE_EXIT_FILE names, as a GoogleTest runner
// does (cmake/testing.cmake): a target that ends the program early fails.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_FOLDER\n", argv[0]);
    return 2;
  }
  std::vector<std::filesystem::path> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
    if (entry.is_regular_file()) seeds.push_back(entry.path());
  }
  std::sort(seeds.begin(), seeds.end());
  if (seeds.empty()) {
    std::fprintf(stderr, "no seeds in %s\n", argv[1]);
    return 1;
  }
  for (const auto& seed : seeds) {
    std::ifstream in(seed, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "seed %s\n", seed.filename().c_str());
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  std::printf("%zu seeds replayed\n", seeds.size());
  if (const char* end = std::getenv("TEST_PREMATURE_EXIT_FILE"); end != nullptr && *end != '\0') {
    std::filesystem::remove(end);
  }
  return 0;
}
