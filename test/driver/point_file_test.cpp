// The line scanner must accept exactly what sscanf's "%d,%d" and "%d,%d,%d"
// accept, and refuse only numbers outside int32, which sscanf cannot read.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "point_file.h"

namespace {

struct ScanCase {
    std::string text;
    int count;
    int stored;
    bool out_of_range;
    std::vector<int32_t> values; // all count values after the scan, unset ones left at -7
};

// Names a case by its text; the default printer would dump the record's bytes, padding included.
void PrintTo(const ScanCase &c, std::ostream *os)
{
    *os << testing::PrintToString(c.text) << " x" << c.count;
}

class ScanTable : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanTable, MatchesFormattedRead)
{
    const ScanCase &c = GetParam();
    std::vector<int32_t> values(c.count, -7);
    number_scan got = scan_numbers(c.text.data(), c.text.size(), values.data(), c.count);
    EXPECT_EQ(got.stored, c.stored);
    EXPECT_EQ(got.out_of_range, c.out_of_range);
    EXPECT_EQ(values, c.values);
}

const int32_t kMin = INT32_MIN;
const int32_t kMax = INT32_MAX;

INSTANTIATE_TEST_SUITE_P(
    Pieces, ScanTable,
    ::testing::Values(
        ScanCase{"3,4\n", 2, 2, false, {3, 4}},
        ScanCase{"0,0,2\n", 3, 3, false, {0, 0, 2}},
        ScanCase{"\n", 2, 0, false, {-7, -7}},
        ScanCase{"", 2, 0, false, {-7, -7}},
        ScanCase{"7\n", 2, 1, false, {7, -7}},
        ScanCase{"7,\n", 2, 1, false, {7, -7}},
        ScanCase{"0,0\n", 3, 2, false, {0, 0, -7}},
        ScanCase{"1,2,3,4\n", 2, 2, false, {1, 2}},
        ScanCase{"1,2junk\n", 2, 2, false, {1, 2}},
        ScanCase{"  \t\v\f\r\n-5,\n\t+6\r\n", 2, 2, false, {-5, 6}},
        ScanCase{"1 ,2\n", 2, 1, false, {1, -7}},
        ScanCase{"1,,2\n", 2, 1, false, {1, -7}},
        ScanCase{"-,2\n", 2, 0, false, {-7, -7}},
        ScanCase{"+-1,2\n", 2, 0, false, {-7, -7}},
        ScanCase{"- 1,2\n", 2, 0, false, {-7, -7}},
        ScanCase{"x1,2\n", 2, 0, false, {-7, -7}},
        ScanCase{"0x10,2\n", 2, 1, false, {0, -7}},
        ScanCase{"-0,0009\n", 2, 2, false, {0, 9}},
        ScanCase{"1.5,2\n", 2, 1, false, {1, -7}},
        ScanCase{"1\r\n", 2, 1, false, {1, -7}},
        ScanCase{std::string("1\0,2\n", 5), 2, 1, false, {1, -7}},
        ScanCase{"2147483647,-2147483648\n", 2, 2, false, {kMax, kMin}},
        ScanCase{"000000000000002147483647,-0000000000002147483648\n", 2, 2, false, {kMax, kMin}},
        ScanCase{"2147483648,0\n", 2, 0, true, {-7, -7}},
        ScanCase{"+2147483648,0\n", 2, 0, true, {-7, -7}},
        ScanCase{"1,-2147483649\n", 2, 1, true, {1, -7}},
        ScanCase{"99999999999999999999999999,1\n", 2, 0, true, {-7, -7}},
        ScanCase{"0,0,4294967298\n", 3, 2, true, {0, 0, -7}},
        // Trailing text is never read, whatever it holds.
        ScanCase{"1,2,99999999999\n", 2, 2, false, {1, 2}},
        ScanCase{"1 ,99999999999\n", 2, 1, false, {1, -7}}));

TEST(ScanLength, StopsAtTheEndOfThePiece)
{
    int32_t values[2] = {-7, -7};
    number_scan got = scan_numbers("12,345", 4, values, 2);
    EXPECT_EQ(got.stored, 2);
    EXPECT_EQ(values[0], 12);
    EXPECT_EQ(values[1], 3);
}

// Random pieces over the bytes that matter, compared with sscanf itself.
// Numbers stay short enough that most pieces hold no out-of-range number,
// and sscanf runs only on those, where its result is defined. VARKEL_SEED
// replays another run.
TEST(ScanRandom, AgreesWithSscanf)
{
    const char *given = std::getenv("VARKEL_SEED");
    const unsigned seed = given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : 1u;
    SCOPED_TRACE("Seed = " + std::to_string(seed));
    std::mt19937 rng(seed);
    const std::string alphabet = "0123456789,,,,--++  \t\n\r\vx.";
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    std::uniform_int_distribution<int> length(0, 24);
    int compared = 0;
    for (int round = 0; round < 200000; round++) {
        std::string text;
        for (int k = length(rng); k > 0; k--)
            text += alphabet[pick(rng)];
        for (int count = 2; count <= 3; count++) {
            int32_t ours[3] = {-7, -7, -7};
            number_scan got = scan_numbers(text.data(), text.size(), ours, count);
            if (got.out_of_range)
                continue;
            int theirs[3] = {-7, -7, -7};
            int rc = count == 2 ? sscanf(text.c_str(), "%d,%d", &theirs[0], &theirs[1])
                                : sscanf(text.c_str(), "%d,%d,%d", &theirs[0], &theirs[1],
                                         &theirs[2]);
            ASSERT_EQ(got.stored, rc < 0 ? 0 : rc) << "piece \"" << text << "\"";
            for (int k = 0; k < 3; k++)
                ASSERT_EQ(ours[k], theirs[k]) << "piece \"" << text << "\", value " << k;
            compared++;
        }
    }
    EXPECT_GT(compared, 100000);
}

} // namespace
