#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "CorvantisCore/Core/CollectionHelpers.hpp"

namespace corvantis {
namespace {

TEST(SafeSubscript, NothingOutsideTheValidIndices) {
  const std::vector<std::string> three = {"a", "b", "c"};
  EXPECT_EQ(safeSubscript(three, 2), "c");
  EXPECT_EQ(safeSubscript(three, 0), "a");
  EXPECT_EQ(safeSubscript(three, 3), std::nullopt);
  EXPECT_EQ(safeSubscript(three, -1), std::nullopt);
  EXPECT_EQ(safeSubscript(std::vector<int>{}, 0), std::nullopt);
  EXPECT_EQ(safeSubscript(std::array<int, 2>{7, 8}, 1), 8);
}

struct Point {
  int x;
  int y;
  bool operator==(const Point&) const = default;
};

TEST(RemovingDuplicates, KeepsFirstOccurrencesInOrder) {
  EXPECT_EQ(removingDuplicates(std::vector<int>{3, 1, 3, 2, 1}), (std::vector<int>{3, 1, 2}));
  EXPECT_EQ(removingDuplicates(std::vector<int>{}), std::vector<int>{});
  EXPECT_EQ(removingDuplicates(std::vector<std::string>{"b", "a", "b", "b"}),
            (std::vector<std::string>{"b", "a"}));
  // Only == is needed: no ordering, no hash.
  const auto points = removingDuplicates(std::vector<Point>{{1, 2}, {2, 1}, {1, 2}});
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0], (Point{1, 2}));
  EXPECT_EQ(points[1], (Point{2, 1}));
}

}  // namespace
}  // namespace corvantis
