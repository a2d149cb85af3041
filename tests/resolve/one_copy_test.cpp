// One copy of a player's plug-in at work in a process.
#include "one_copy.h"

#include <gtest/gtest.h>

#include <memory>

namespace pz {
namespace {

// Two claims of one name stand for two copies of a plug-in: globals of
// their own, one process.
TEST(OneCopy, TheFirstClaimHoldsAndTheSecondStandsAside) {
  auto first = std::make_unique<ProcessClaim>("test-a");
  ProcessClaim second("test-a");
  ProcessClaim other("test-b");
  EXPECT_TRUE(first->held());
  EXPECT_FALSE(second.held());
  EXPECT_TRUE(second.taken());
  EXPECT_TRUE(other.held());
  first.reset();
  EXPECT_TRUE(ProcessClaim("test-a").held());  // released with its holder
}

TEST(OneCopy, ACopyKeepsItsAnswer) {
  EXPECT_TRUE(first_copy("test-c"));
  EXPECT_TRUE(first_copy("test-c"));
  EXPECT_FALSE(ProcessClaim("test-c").held());
}

}  // namespace
}  // namespace pz
