// The fuzz targets' seed corpora and every input that once made a target fail
// (fuzz/regressions/<target>/), replayed through the same bodies the fuzzer
// runs. A body that breaks a promise aborts, which fails its test.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>

#include "support/build_paths.hpp"
#include "targets.hpp"

namespace astrovane {
namespace fuzz {
// Names the parameter in test listings by its target.
void PrintTo(const Target& target, std::ostream* out) {
  *out << target.name;
}
}  // namespace fuzz

namespace {

namespace fs = std::filesystem;

class FuzzReplay : public ::testing::TestWithParam<fuzz::Target> {};

TEST_P(FuzzReplay, SeedsAndRegressionsRunCleanly) {
  const fuzz::Target& target = GetParam();
  int seeds = 0;
  for (const char* kind : {"corpus", "regressions"}) {
    const fs::path directory = fs::path(test::source_dir()) / "fuzz" / kind / target.name;
    std::error_code missing;
    for (const auto& entry : fs::directory_iterator(directory, missing)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream file(entry.path(), std::ios::binary);
      const std::string input((std::istreambuf_iterator<char>(file)),
                              std::istreambuf_iterator<char>());
      SCOPED_TRACE(entry.path().string());
      target.run(input);
      if (kind == std::string("corpus")) ++seeds;
    }
  }
  EXPECT_GT(seeds, 0) << "no seeds for " << target.name;
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(fuzz::targets()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace astrovane
