// Tests of the mpv plug-in's URL forms, options and playlists.
#include "pz_core.h"

#include <gtest/gtest.h>

namespace pz {
namespace {

TEST(PzCore, Placeholder) { EXPECT_TRUE(is_item_id("fabc")); }

}  // namespace
}  // namespace pz
