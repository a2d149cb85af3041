// Tests of the windows an open file fetches: small after a seek, growing
// while a file is read in order, never past the read-ahead or the file.
#include "ranges.h"

#include <gtest/gtest.h>

namespace lvpm_mount {
namespace {

constexpr std::size_t KiB = 1024, MiB = 1024 * 1024;
constexpr std::int64_t kSize = 1LL << 30;

TEST(MountRanges, WindowsGrowInOrderAndStartSmallAfterASeek) {
  struct Case {
    const char *what;
    std::int64_t off;
    std::size_t want;
    std::int64_t last_end;
    std::size_t last_len, read_ahead;
    std::size_t expect;
  };
  const Case cases[] = {
      {"first read", 0, 4 * KiB, -1, 0, 8 * MiB, kFirstWindow},
      {"goes on", 256 * KiB, 128 * KiB, 256 * KiB, 256 * KiB, 8 * MiB, 512 * KiB},
      {"kernel asks a little ahead", 300 * KiB, 128 * KiB, 256 * KiB, 256 * KiB,
       8 * MiB, 512 * KiB},
      {"capped by read-ahead", 64 * MiB, 128 * KiB, 64 * MiB, 8 * MiB, 8 * MiB,
       8 * MiB},
      {"seek far away", 512 * MiB, 128 * KiB, 64 * MiB, 8 * MiB, 8 * MiB,
       kFirstWindow},
      {"seek back", 0, 128 * KiB, 64 * MiB, 8 * MiB, 8 * MiB, kFirstWindow},
      {"a read larger than the window", 0, 1 * MiB, -1, 0, 8 * MiB, 1 * MiB},
      {"small read-ahead", 0, 4 * KiB, -1, 0, 128 * KiB, 128 * KiB},
      {"the file ends", kSize - 1000, 128 * KiB, -1, 0, 8 * MiB, 1000},
      {"past the end", kSize, 128 * KiB, -1, 0, 8 * MiB, 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(next_window(c.off, c.want, c.last_end, c.last_len, c.read_ahead,
                          kSize),
              c.expect)
        << c.what;
}

}  // namespace
}  // namespace lvpm_mount
