/*
 * Checks from a table that NormaliseTextKind turns kinds 0, 2 and 24 into 33, and 18 and 21 into
 * 34, and returns the other listed kinds, up to 255, unchanged.
 */
#include <gtest/gtest.h>

#include "plugin/hostapi/variables.h"

namespace orvane {
namespace {

TEST(NormaliseTextKind, FoldsTextKindsAndKeepsTheRest) {
  struct Case {
    int kind;
    int expected;
  } const cases[] = {{0, 33}, {2, 33}, {24, 33}, {18, 34}, {21, 34}, {34, 34},
                     {33, 33}, {5, 5},   {200, 200}, {128, 128}, {255, 255}};
  for (const Case& c : cases) {
    HostVariable v{};
    v.kind = static_cast<std::uint8_t>(c.kind);
    EXPECT_EQ(static_cast<int>(NormaliseTextKind(v)), c.expected) << "kind " << c.kind;
  }
}

}  // namespace
}  // namespace orvane
