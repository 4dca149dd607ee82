// Groups the 13-point sample with the fast engine and prints each group's
// size, bounding box and centroid (static library, varkel::varkel).
#include <cstdio>
#include <vector>

#include "varkel_engine.h"

int main()
{
    const std::vector<xy_pt> points = {{0, 3}, {2, 3}, {3, 1}, {5, 3}, {4, 0}, {8, 5}, {6, 0},
                                       {6, 4}, {7, 1}, {7, 2}, {7, 8}, {8, 3}, {10, 3}};
    std::vector<int32_t> groups(points.size());

    vk_engine *engine = nullptr;
    if (vk_engine_create(&engine) != 0)
        return 1;
    const vk_options options{0, 1}; // all cores, statistics on
    const int32_t count = vk_group(engine, static_cast<int32_t>(points.size()), points.data(), 2,
                                   &options, groups.data());
    // The pointer comes from the engine and is not freed here, so the engine is destroyed only
    // after the loop.
    const vk_group_stats *stats = vk_stats(engine);
    std::printf("%d groups:", count); // 3 groups: 0 0 1 2 1 0 3 2 3 3 0 3 0
    for (int32_t group : groups)
        std::printf(" %d", group);
    std::printf("\n");
    // Entry g describes group g + 1; group 0, the points without a neighbour, gets no line.
    for (int32_t g = 0; stats != nullptr && g < count; g++) {
        const vk_group_stats &s = stats[g];
        // Casting before the division keeps the fraction: group 3 sums to (28, 6) over 4 points,
        // giving (7.00, 1.50).
        std::printf("group %d: %d points from #%d, box (%d,%d)-(%d,%d), centroid (%.2f, %.2f)\n", g + 1,
                    s.count, s.first, s.x_min, s.y_min, s.x_max, s.y_max,
                    static_cast<double>(s.sum_x) / s.count, static_cast<double>(s.sum_y) / s.count);
    }
    vk_engine_destroy(engine);
    // A negative count skips the statistics loop and gives exit status 1.
    return count < 0 ? 1 : 0;
}
