#include "speech/decode/row_scan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace olvadin::speech {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// The vector loops work in blocks: a maximum or a hit at either end of a block, in the ragged
// tail, or nowhere, on a row as long as a vocabulary row.
TEST(RowScan, MaxAndFirstAboveWherePlacesFall) {
    constexpr std::size_t n = 51865;
    for (const std::size_t at : {std::size_t{0}, std::size_t{63}, std::size_t{64}, std::size_t{1000}, n - 1}) {
        SCOPED_TRACE(at);
        std::vector<float> row(n, -kInf);
        for (std::size_t i = 0; i < n; i += 7) row[i] = -1.0f;
        row[at] = 3.0f;
        EXPECT_EQ(max_value(row.data(), n), 3.0f);
        EXPECT_EQ(first_above(row.data(), 0, n, 0.0f), at);
        EXPECT_EQ(first_above(row.data(), at + 1, n, 0.0f), n);
        EXPECT_EQ(first_above(row.data(), at, n, 3.0f), n);  // strictly above
    }
}

TEST(RowScan, EmptyAllBannedAndNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(max_value(nullptr, 0), -kInf);
    const std::vector<float> banned(100, -kInf);
    EXPECT_EQ(max_value(banned.data(), banned.size()), -kInf);
    EXPECT_EQ(first_above(banned.data(), 0, banned.size(), -kInf), banned.size());
    // A NaN is neither the largest value nor above anything.
    const std::vector<float> with_nan = {nan, 1.0f, nan, 2.0f, nan};
    EXPECT_EQ(max_value(with_nan.data(), with_nan.size()), 2.0f);
    EXPECT_EQ(first_above(with_nan.data(), 0, with_nan.size(), 1.5f), 3u);
}

}  // namespace
}  // namespace olvadin::speech
