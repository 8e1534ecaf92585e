#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/nearest_word.hpp"

namespace astrovane {
namespace {

TEST(EditDistance, CountsInsertionsDeletionsSubstitutionsAndSwaps) {
  struct Case {
    const char* a;
    const char* b;
    std::size_t distance;
  };
  const Case cases[] = {
      {"", "", 0},
      {"", "db", 2},
      {"db", "db", 0},
      {"d", "db", 1},
      {"dbb", "db", 1},
      {"lsit", "list", 1},  // a swap of neighbours is one edit
      {"tsil", "list", 3},
      {"kitten", "sitting", 3},
      {"--nmae", "--name", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(edit_distance(c.a, c.b), c.distance) << c.a << " / " << c.b;
    EXPECT_EQ(edit_distance(c.b, c.a), c.distance) << c.b << " / " << c.a;
  }
}

TEST(NearestWord, OffersOnlyWhatIsCloseForItsLength) {
  const std::vector<std::string> words = {"import", "imports", "list", "--page", "--page-size"};
  struct Case {
    const char* typed;
    const char* nearest;  // nullptr: none
  };
  const Case cases[] = {
      {"imprt", "import"}, {"improts", "imports"},  // the swap, not "import" two edits away
      {"lst", "list"},     {"--pgae", "--page"},   {"--page-szie", "--page-size"},
      {"--pa", nullptr},                       // hyphens do not make a short word long
      {"xyz", nullptr},    {"list", nullptr},  // an exact match is no suggestion
      {"", nullptr},
  };
  for (const Case& c : cases) {
    const auto nearest = nearest_word(c.typed, words);
    if (c.nearest == nullptr) {
      EXPECT_FALSE(nearest.has_value()) << c.typed << " -> " << nearest.value_or("");
    } else {
      EXPECT_EQ(nearest.value_or("(none)"), c.nearest) << c.typed;
    }
  }
}

}  // namespace
}  // namespace astrovane
