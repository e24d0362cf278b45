#include "speech/decode/row_scan.h"
#include "speech/decode/sum_exp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <random>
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

// The exponentials of a log-softmax and of a draw, vectorised: the same as std::exp to double's
// precision on a vocabulary-long row with masked (-inf) entries; a NaN makes the sum NaN.
TEST(SumExp, MatchesExpWithMaskedEntries) {
    constexpr std::size_t n = 51865;
    std::vector<float> row(n);
    std::mt19937 gen(9);
    std::normal_distribution<float> normal(0.0f, 8.0f);
    for (float& v : row) v = normal(gen);
    for (std::size_t i = 3; i < n; i += 11) row[i] = -kInf;
    row[5] = -800.0f;  // below the normal range
    const float top = max_value(row.data(), n);
    for (const double scale : {1.0, 1.0 / 0.7}) {
        SCOPED_TRACE(scale);
        std::vector<double> out(n);
        exp_scaled(row.data(), n, top, scale, out.data());
        double want_sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double want = std::exp((double(row[i]) - top) * scale);
            want_sum += want;
            if (want == 0.0) {
                ASSERT_EQ(out[i], 0.0) << i;
            } else {
                ASSERT_NEAR(out[i], want, 4.5e-16 * want) << i;  // 2 ulp
            }
        }
        if (scale == 1.0) {
            EXPECT_NEAR(sum_exp(row.data(), n, top), want_sum, 1e-12 * want_sum);  // the order of the sum
        }
    }
    row[1000] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(std::isnan(sum_exp(row.data(), n, top)));
}

}  // namespace
}  // namespace olvadin::speech
