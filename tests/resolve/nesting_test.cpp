// Folders inside folders: never inside themselves, never without end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nesting.h"

namespace {

using lvpm_tool::kMaxFolderDepth;
using lvpm_tool::nesting_refusal;

TEST(HostNesting, LoopsAndDepth) {
  EXPECT_EQ(nesting_refusal({}, "pz://fA"), "");
  EXPECT_EQ(nesting_refusal({"pz://fA", "pz://fB"}, "pz://fC"), "");
  EXPECT_EQ(nesting_refusal({"pz://fA", "pz://fB"}, "pz://fA"),
            "pz://fA is already open above this entry (a folder that holds "
            "itself); not opened again");
  std::vector<std::string> deep;
  for (std::size_t i = 0; i + 1 < kMaxFolderDepth; ++i)
    deep.push_back("pz://f" + std::to_string(i));
  EXPECT_EQ(nesting_refusal(deep, "pz://fX"), "");
  deep.push_back("pz://fY");
  EXPECT_EQ(nesting_refusal(deep, "pz://fX"),
            "pz://fX lies 17 folders deep; folders are opened at most 16 deep");
}

}  // namespace
