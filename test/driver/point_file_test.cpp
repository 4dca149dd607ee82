// The point-file format. The line scanner must accept exactly what sscanf's
// "%d,%d" and "%d,%d,%d" accept, and refuse only numbers outside int32, which
// sscanf cannot read; the file cut into chunks of any size must read as the
// driver's fgets reads it; the group file must be the plain formatting of
// its lines, however the blocks fall.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

unsigned seed_from_env()
{
    const char *given = std::getenv("VARKEL_SEED");
    return given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : 1u;
}

struct FileRead {
    std::string message;
    int32_t eps;
    std::vector<std::pair<int32_t, int32_t>> points;
    bool operator==(const FileRead &) const = default;
};

void PrintTo(const FileRead &r, std::ostream *os)
{
    *os << testing::PrintToString(r.message) << ", eps " << r.eps << ", " << r.points.size() << " points";
}

// The driver's way: fgets pieces from a stream, fed one by one.
FileRead read_as_driver(const std::string &bytes)
{
    FileRead got{"", 0, {}};
    std::string copy = bytes;
    FILE *f = fmemopen(copy.data(), copy.size(), "r");
    if (f == nullptr) { // fmemopen refuses an empty buffer on some systems
        point_file_reader reader;
        reader.finish();
        return {reader.message(), reader.eps(), {}};
    }
    point_file_reader reader;
    char piece[kPieceMax + 1];
    xy_pt point;
    while (fgets(piece, sizeof piece, f) != nullptr) {
        piece_kind kind = reader.take_piece(piece, strlen(piece), &point);
        if (kind == piece_kind::point)
            got.points.emplace_back(point.x, point.y);
        if (kind == piece_kind::refused)
            break;
    }
    fclose(f);
    reader.finish();
    got.message = reader.message();
    got.eps = reader.eps();
    if (reader.refused())
        got.points.clear(); // a refused file has no points to compare
    return got;
}

FileRead read_in_chunks(const std::string &bytes, std::mt19937 &rng)
{
    point_file_chunks chunks;
    std::uniform_int_distribution<size_t> size(0, 600);
    for (size_t at = 0; at < bytes.size();) {
        size_t len = std::min(size(rng), bytes.size() - at);
        if (!chunks.feed(bytes.data() + at, len))
            break;
        at += len;
    }
    chunks.finish();
    FileRead got{chunks.rules().message(), chunks.rules().eps(), {}};
    if (!chunks.rules().refused())
        for (const xy_pt &p : chunks.points())
            got.points.emplace_back(p.x, p.y);
    return got;
}

// Whole files of lines short and long, numbers in and out of range, zero
// bytes and no line end at the close, read both ways. VARKEL_SEED replays.
TEST(FileRandom, ChunksReadAsTheDriverReads)
{
    const unsigned seed = seed_from_env();
    SCOPED_TRACE("Seed = " + std::to_string(seed));
    std::mt19937 rng(seed);
    const std::vector<std::string> bits = {"\n", "\n", ",", " ", "\t", "\r", "-", "+", std::string(1, '\0'),
                                           "x", "7", "12", "2147483647", "2147483648", "-2147483648",
                                           std::string(200, ' '), std::string(250, ' ') + "5,6"};
    const std::vector<std::string> heads = {"0,0,2\n", "0,0,2\n", "0,0,2\n", "1,2,4095\n",
                                            "0,0,1\n", "0,0\n", "", "0,0,99999999999\n"};
    std::uniform_int_distribution<size_t> bit(0, bits.size() - 1), head(0, heads.size() - 1), count(0, 80);
    int accepted = 0;
    for (int round = 0; round < 3000; round++) {
        std::string bytes = heads[head(rng)];
        for (size_t k = count(rng); k > 0; k--)
            bytes += bits[bit(rng)];
        FileRead want = read_as_driver(bytes);
        ASSERT_EQ(read_in_chunks(bytes, rng), want) << "round " << round;
        accepted += want.message.empty();
    }
    EXPECT_GT(accepted, 300);
}

TEST(FileLimits, TheMillionAndFirstPointIsRefused)
{
    std::string bytes = "0,0,2\n";
    for (int32_t i = 0; i < kFileMaxPoints; i++)
        bytes += "1,2\n";
    point_file_chunks chunks;
    ASSERT_TRUE(chunks.feed(bytes.data(), bytes.size()));
    ASSERT_TRUE(chunks.finish());
    EXPECT_EQ(chunks.points().size(), static_cast<size_t>(kFileMaxPoints));
    point_file_chunks over;
    EXPECT_TRUE(over.feed(bytes.data(), bytes.size()));
    EXPECT_FALSE(over.feed("\n", 1));
    EXPECT_STREQ(over.rules().message(), "\x93\x5f\x97\xf1\x82\xaa" "1000000" "\x8c\x8f\x82\xf0\x92\xb4\x82\xa6\x82\xbd");
}

// The group file as plain formatting writes it, one line at a time.
std::string group_file_reference(const std::vector<xy_pt> &pts, const std::vector<int32_t> &labels,
                                 const std::string &newline)
{
    const int32_t largest = labels.empty() ? 0 : *std::max_element(labels.begin(), labels.end());
    std::string text = "\x83\x4f\x83\x8b\x81\x5b\x83\x76\x90\x94=" + std::to_string(largest) + newline;
    std::vector<int32_t> present(labels);
    std::sort(present.begin(), present.end());
    present.erase(std::unique(present.begin(), present.end()), present.end());
    for (int32_t label : present) {
        const auto count = std::count(labels.begin(), labels.end(), label);
        text += "\x83\x4f\x83\x8b\x81\x5b\x83\x76\x94\xd4\x8d\x86=" + std::to_string(label) +
                ",\x83\x72\x83\x62\x83\x67\x90\x94=" + std::to_string(count) + newline;
        for (size_t i = 0; i < labels.size(); i++)
            if (labels[i] == label)
                text += std::to_string(i + 2) + "," + std::to_string(pts[i].x) + "," + std::to_string(pts[i].y) + newline;
    }
    return text;
}

struct Collected {
    std::string text;
    int blocks = 0;
    int refuse_at = -1; // the block the sink refuses, -1 for none
};

bool collect(void *context, const char *data, size_t len)
{
    auto *c = static_cast<Collected *>(context);
    if (c->blocks++ == c->refuse_at)
        return false;
    c->text.append(data, len);
    return true;
}

// Random points and labels (few or with huge gaps), with line ends of every
// length, a long one beyond a block included. VARKEL_SEED replays.
TEST(GroupFile, MatchesPlainFormatting)
{
    const unsigned seed = seed_from_env();
    SCOPED_TRACE("Seed = " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX), size(0, 5000);
    const std::vector<std::string> newlines = {"\n", "\r\n", "", std::string(40000, '\n')};
    for (int round = 0; round < 40; round++) {
        const std::string &newline = newlines[static_cast<size_t>(round) % newlines.size()];
        // The long line end needs only a few lines to cross the blocks.
        const int32_t n = round < 2 ? round : newline.size() > 2 ? size(rng) % 8 : size(rng);
        std::vector<xy_pt> pts(static_cast<size_t>(n));
        for (xy_pt &p : pts)
            p = {any(rng), any(rng)};
        std::uniform_int_distribution<int32_t> label(0, round % 3 == 0 ? INT32_MAX : round % 7 + 1);
        std::vector<int32_t> labels(static_cast<size_t>(n));
        for (int32_t &l : labels)
            l = label(rng);
        SCOPED_TRACE(testing::Message() << "round " << round << ", " << n << " points, line end of "
                                        << newline.size());
        const int32_t largest = largest_label(labels.data(), n);
        const std::vector<int32_t> order = order_by_label(labels.data(), n, largest);
        Collected out;
        ASSERT_TRUE(write_group_file(pts.data(), labels.data(), order.data(), n, largest, newline.data(),
                                     newline.size(), collect, &out));
        ASSERT_EQ(out.text, group_file_reference(pts, labels, newline));
        // A sink that refuses a block ends the writing there.
        if (out.blocks > 1) {
            Collected refused;
            refused.refuse_at = out.blocks / 2;
            EXPECT_FALSE(write_group_file(pts.data(), labels.data(), order.data(), n, largest, newline.data(),
                                          newline.size(), collect, &refused));
            EXPECT_EQ(refused.blocks, out.blocks / 2 + 1);
        }
    }
}

// The driver's own sort, with its static table sized for G <= n / 2.
TEST(GroupFile, CountingOrderIsByLabelThenIndex)
{
    const std::vector<int32_t> labels = {2, 0, 1, 2, 0, 0, 1};
    std::vector<int32_t> start(2 + 2), order(labels.size());
    order_by_label(labels.data(), 7, 2, start.data(), order.data());
    EXPECT_EQ(order, (std::vector<int32_t>{1, 4, 5, 2, 6, 0, 3}));
}

} // namespace
