// splitmix64: a small generator with the same sequence on every platform and
// standard library, so a seed printed by a failing test replays anywhere. The
// standard distributions and std::shuffle differ between libraries; use these.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

class Rng {
public:
    explicit Rng(uint64_t seed) : s_(seed) {}
    uint64_t next()
    {
        uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // Any 32-bit value.
    int32_t any32() { return static_cast<int32_t>(next()); }
    // Uniform in [0, n).
    int32_t below(int32_t n) { return static_cast<int32_t>(next() % static_cast<uint64_t>(n)); }
    // Uniform in [lo, hi].
    int64_t range(int64_t lo, int64_t hi)
    {
        return lo + static_cast<int64_t>(next() % (static_cast<uint64_t>(hi - lo) + 1));
    }
    bool chance(int percent) { return range(0, 99) < percent; }
    template <typename T> const T &pick(const std::vector<T> &v)
    {
        return v[static_cast<size_t>(range(0, static_cast<int64_t>(v.size()) - 1))];
    }
    // Fisher-Yates from the back.
    template <typename T> void shuffle(std::vector<T> &v)
    {
        for (size_t i = v.size(); i > 1; i--)
            std::swap(v[i - 1], v[static_cast<size_t>(range(0, static_cast<int64_t>(i) - 1))]);
    }

private:
    uint64_t s_;
};
