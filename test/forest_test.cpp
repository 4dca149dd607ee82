// The disjoint-set forest: find with path compression, union by weight, and
// the numbering of the sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "failed_checks.h"
#include "test_rng.h"
#include "varkel.h"

namespace {

// Builds entries straight from a parent and a weight table, which must be equally long, so a test
// can start from a tree shape that unions might not produce. The group starts at 99, a number no
// table expects, so an entry that numbering skips is noticed.
std::vector<def_t> forest(const std::vector<int32_t> &parents, const std::vector<int32_t> &weights)
{
    std::vector<def_t> def(parents.size());
    for (size_t i = 0; i < def.size(); i++)
        def[i] = {-1, -1, -1, parents[i], weights[i], 99};
    return def;
}

// Copies one member out of each entry, chosen by member pointer, so that a whole column compares
// with a table in one check.
std::vector<int32_t> field(const std::vector<def_t> &def, int32_t def_t::*f)
{
    std::vector<int32_t> out;
    for (const def_t &d : def)
        out.push_back(d.*f);
    return out;
}

TEST(Forest, FindCompressesExactlyThePath)
{
    struct Case {
        std::vector<int32_t> parents;
        int32_t i, root;
        std::vector<int32_t> after;
    };
    // In {0, 0, 1, 2}, finding 3 walks 3, 2, 1, 0 and hangs 2 and 3 directly under 0. Finding 2
    // changes entry 2 alone: 3 lies below the start, off the path, and keeps its parent 2. The
    // last row walks 4, 0, 1, 2, 3, so the root need not be the lowest index.
    const Case cases[] = {
        {{0, 0, 1, 2}, 3, 0, {0, 0, 0, 0}},
        {{0, 0, 1, 2}, 0, 0, {0, 0, 1, 2}},
        {{0, 0, 1, 2}, 1, 0, {0, 0, 1, 2}},
        {{0, 0, 1, 2}, 2, 0, {0, 0, 0, 2}},
        {{1, 2, 3, 3, 0}, 4, 3, {3, 3, 3, 3, 3}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "find " << c.i);
        // The weights 10, 11, 12 and so on are all different and are no real set sizes; a find
        // that touched or moved one would be seen.
        std::vector<int32_t> weights(c.parents.size());
        for (size_t k = 0; k < weights.size(); k++)
            weights[k] = static_cast<int32_t>(k + 10);
        std::vector<def_t> def = forest(c.parents, weights);
        EXPECT_EQ(set_find(def.data(), c.i), c.root);
        EXPECT_EQ(field(def, &def_t::parent), c.after);
        EXPECT_EQ(field(def, &def_t::weight), weights);
    }
}

TEST(Forest, UnionByWeightWithTiesToTheFirst)
{
    // result is what set_union returns, which is not always the root of the joined set. When the
    // roots are searched it is the root found for a, even if that root has just gone under b's: in
    // "weight 2 under weight 3" it is 0, whose parent is then 2. With a shared parent it is a
    // itself.
    struct Case {
        const char *name;
        std::vector<int32_t> parents, weights;
        int32_t a, b, result;
        std::vector<int32_t> parents_after, weights_after;
    };
    // The heavier root takes the lighter one and adds its weight, 3 + 2 = 5; the losing root keeps
    // its old 2, so during unions a weight counts only at a root.
    const Case cases[] = {
        // 1 and 2 share the parent 0, which is not a root: nothing is searched.
        {"same parent, not a root", {3, 0, 0, 3}, {3, 1, 1, 4}, 1, 2, 1, {3, 0, 0, 3}, {3, 1, 1, 4}},
        {"same root", {0, 0, 1}, {3, 2, 1}, 2, 0, 0, {0, 0, 0}, {3, 2, 1}},
        {"tie", {0, 1}, {2, 2}, 0, 1, 0, {0, 0}, {4, 2}},
        {"tie, other order", {0, 1}, {2, 2}, 1, 0, 1, {1, 1}, {2, 4}},
        {"weight 2 under weight 3", {0, 0, 2, 2, 2}, {2, 1, 3, 1, 1}, 1, 3, 0, {2, 0, 2, 2, 2},
         {2, 1, 5, 1, 1}},
        {"weight 3 takes weight 2", {0, 0, 2, 2, 2}, {2, 1, 3, 1, 1}, 3, 1, 2, {2, 0, 2, 2, 2},
         {2, 1, 5, 1, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<def_t> def = forest(c.parents, c.weights);
        EXPECT_EQ(set_union(def.data(), c.a, c.b), c.result);
        EXPECT_EQ(field(def, &def_t::parent), c.parents_after);
        EXPECT_EQ(field(def, &def_t::weight), c.weights_after);
    }
}

TEST(Forest, NumberingRerootsAtTheLowestIndex)
{
    struct Case {
        const char *name;
        std::vector<int32_t> parents, weights;
        int32_t count;
        std::vector<int32_t> groups, parents_after, weights_after;
    };
    // Numbering makes the lowest index of each set its root, points each member straight at it and
    // gives each member the size of the set. In the first row 9 is the root of {2, 5, 9};
    // afterwards all three have parent 2, weight 3 and group 1. In the second row {1, 8} becomes
    // group 1 and {4, 6} group 2, by lowest index. Points on their own get 0 and are not counted.
    const Case cases[] = {
        {"set {2, 5, 9} rooted at 9",
         {0, 1, 9, 3, 4, 2, 6, 7, 8, 9},
         {1, 1, 2, 1, 1, 1, 1, 1, 1, 3},
         1,
         {0, 0, 1, 0, 0, 1, 0, 0, 0, 1},
         {0, 1, 2, 3, 4, 2, 6, 7, 8, 2},
         {1, 1, 3, 1, 1, 3, 1, 1, 1, 3}},
        {"sets with lowest indices 4 and 1",
         {0, 8, 2, 3, 6, 5, 6, 7, 8},
         {1, 1, 1, 1, 1, 1, 2, 1, 2},
         2,
         {0, 1, 0, 0, 2, 0, 2, 0, 1},
         {0, 1, 2, 3, 4, 5, 4, 7, 1},
         {1, 2, 1, 1, 2, 1, 2, 1, 2}},
        {"no set of two", {0, 1, 2}, {1, 1, 1}, 0, {0, 0, 0}, {0, 1, 2}, {1, 1, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FailedChecks failed;
        std::vector<def_t> def = forest(c.parents, c.weights);
        EXPECT_EQ(number_groups(def.data(), static_cast<int32_t>(def.size())), c.count);
        EXPECT_EQ(field(def, &def_t::group), c.groups);
        EXPECT_EQ(field(def, &def_t::parent), c.parents_after);
        EXPECT_EQ(field(def, &def_t::weight), c.weights_after);
        EXPECT_EQ(failed(), 0);
    }
}

TEST(Forest, RandomUnionsNumberLikeAPlainPartition)
{
    for (uint64_t seed = 1; seed <= 40; seed++) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        Rng rng(seed);
        const int32_t n = 1 + rng.below(300);
        std::vector<def_t> def(n);
        std::vector<int32_t> label(n); // the lowest index of the point's set
        for (int32_t i = 0; i < n; i++) {
            def[i] = {-1, -1, -1, i, 1, 99};
            label[i] = i;
        }
        for (int32_t k = rng.below(n + n / 2); k > 0; k--) {
            // a and b may be equal or already in one set; from and to are then the same and the
            // relabelling changes nothing.
            int32_t a = rng.below(n), b = rng.below(n);
            set_union(def.data(), a, b);
            // Extra finds at random points shorten some paths between unions, so later unions meet
            // trees of differing depth.
            if (rng.below(4) == 0)
                set_find(def.data(), rng.below(n));
            // Keeping the smaller label makes it the lowest index of the merged set: joining
            // labels 2 and 5 turns each 5 into 2.
            const int32_t from = std::max(label[a], label[b]), to = std::min(label[a], label[b]);
            for (int32_t &l : label)
                if (l == from)
                    l = to;
            // The root is looked up again because the value set_union returns may no longer be
            // one.
            const int32_t r = set_find(def.data(), a);
            ASSERT_EQ(def[r].weight, std::count(label.begin(), label.end(), label[a]));
        }
        FailedChecks failed;
        const int32_t g = number_groups(def.data(), n);
        std::map<int32_t, int32_t> number;
        int32_t count = 0;
        for (int32_t i = 0; i < n; i++) {
            // Recomputed from the plain labels, so the expected size owes nothing to the weights
            // in the forest.
            const int32_t size = static_cast<int32_t>(std::count(label.begin(), label.end(), label[i]));
            // Indices go upwards, so a set is first met at its lowest index, and counting up here
            // yields the order that number_groups must follow.
            if (size > 1 && !number.count(label[i]))
                number[label[i]] = ++count;
            ASSERT_EQ(def[i].group, size > 1 ? number[label[i]] : 0) << "point " << i;
            ASSERT_EQ(def[i].parent, label[i]) << "point " << i;
            ASSERT_EQ(def[i].weight, size) << "point " << i;
        }
        EXPECT_EQ(g, count);
        EXPECT_EQ(failed(), 0);
    }
}

} // namespace
