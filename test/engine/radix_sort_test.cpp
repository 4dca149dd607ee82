// The engine's radix sort against std::stable_sort: keys that differ in few
// or many digits, with equal keys (stability shows in the payloads), on one
// thread and on teams.
#include "engine/radix_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>
#include <utility>
#include <vector>

namespace {

struct sort_case {
    const char *name;
    size_t n;
    // A pool key keeps only the masked bits of a random draw. Mask 0 makes each key 0, and 0xff0
    // leaves bits 4 to 11, so 1000 draws give at most 256 different keys.
    uint64_t key_mask; // the bits keys may differ in
    uint64_t distinct; // at most this many distinct keys: many equal keys
};

const sort_case cases[] = {
    {"empty", 0, ~uint64_t{0}, 1000},
    {"few_by_insertion", 37, ~uint64_t{0}, 10},
    {"all_equal", 5000, 0, 1},
    {"one_digit", 5000, 0xff0, 1000},
    {"high_bits", 20000, 0xfff0000000000000, 200},
    {"full_width", 30000, ~uint64_t{0}, 30000},
    {"scattered_bits", 30000, 0x8000400020001001, 16},
};

std::vector<std::pair<uint64_t, uint32_t>> make_pairs(const sort_case &c, unsigned seed)
{
    // A fixed seed gives the same pairs on each run, so a failure repeats.
    std::mt19937_64 rng(seed);
    std::vector<uint64_t> pool(c.distinct);
    for (uint64_t &k : pool)
        k = rng() & c.key_mask;
    std::vector<std::pair<uint64_t, uint32_t>> v(c.n);
    // The payload is the input index, so among equal keys a stable sort must leave the payloads
    // rising. The pool must hold at least one key once n is above 0, since the draw is taken
    // modulo its size.
    for (size_t i = 0; i < c.n; ++i)
        v[i] = {pool[rng() % pool.size()], static_cast<uint32_t>(i)};
    return v;
}

// The keys and payloads of in, as the sort takes them, with room for the other half.
struct arrays {
    explicit arrays(const std::vector<std::pair<uint64_t, uint32_t>> &in)
        : k(in.size()), k2(in.size()), ix(in.size()), ix2(in.size())
    {
        for (size_t i = 0; i < in.size(); ++i) {
            k[i] = in[i].first;
            ix[i] = in[i].second;
        }
    }
    // Both views point into this object's vectors, so they hold only while it lives and the
    // vectors keep their size.
    vk::key_arrays a() { return {k.data(), ix.data()}; }
    vk::key_arrays spare() { return {k2.data(), ix2.data()}; }
    std::vector<uint64_t> k, k2;
    std::vector<uint32_t> ix, ix2;
};

void expect_sorted(const std::vector<std::pair<uint64_t, uint32_t>> &in, const uint64_t *k, const uint32_t *ix,
                   const char *name, int threads)
{
    auto want = in;
    // The comparison looks at the key alone. Comparing whole pairs would order ties by payload and
    // say nothing about stability.
    std::stable_sort(want.begin(), want.end(), [](auto &a, auto &b) { return a.first < b.first; });
    for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(k[i], want[i].first) << name << " threads " << threads << " at " << i;
        ASSERT_EQ(ix[i], want[i].second) << name << " threads " << threads << " at " << i;
    }
}

TEST(RadixSort, PairsOnOneThread)
{
    std::atomic<int> state{0};
    for (const sort_case &c : cases) {
        auto in = make_pairs(c, 11);
        arrays at(in);
        // The answer is read through got.at below, so the test doesn't assume which of the two
        // halves the sorted data ends in.
        const vk::sorted_keys got = vk::sort_pairs<11, true>(at.a(), at.spare(), 0, c.n, vk::cancel_flag{&state});
        ASSERT_TRUE(got.done) << c.name;
        expect_sorted(in, got.at.k, got.at.ix, c.name, 1);
    }
}

TEST(RadixSort, TeamsKeepTheOrderOfEqualKeys)
{
    std::atomic<int> state{0};
    for (int threads : {1, 2, 3, 5})
        for (const sort_case &c : cases) {
            auto in = make_pairs(c, 7 + static_cast<unsigned>(threads));
            arrays at(in);
            // 2048 counters for each thread, so a team of 5 gets 10240.
            std::vector<uint32_t> hist(static_cast<size_t>(threads) << 11);
            vk::team_sort<11> sorter{at.a(), at.spare(), c.n, hist.data(), vk::cancel_flag{&state}, {}, {}};
            vk::thread_team team;
            std::atomic<int> failed{0};
            // The count is atomic because several threads of the team may add to it at once.
            auto body = [&](int t, int T) { failed += sorter.run(t, T, team) ? 0 : 1; };
            team.run(threads, body);
            ASSERT_EQ(failed.load(), 0) << c.name;
            // Unlike the test above, this one expects the result back in the first half.
            expect_sorted(in, at.k.data(), at.ix.data(), c.name, threads);
        }
}

TEST(RadixSort, ACancelStopsIt)
{
    // Cancelled before the sort begins, so the outcome doesn't depend on timing.
    std::atomic<int> state{vk::call_cancelled};
    const sort_case c{"cancelled", 100000, ~uint64_t{0}, 100000};
    arrays at(make_pairs(c, 3));
    const vk::sorted_keys got = vk::sort_pairs<11, true>(at.a(), at.spare(), 0, c.n, vk::cancel_flag{&state});
    EXPECT_FALSE(got.done);
}

} // namespace
