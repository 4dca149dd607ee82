/*
 * Labels points in three quadratic passes: counting neighbours marks the cores, a flood through a
 * stack of indices spreads each label from core to core, and the last pass hands labels to the
 * remaining points. The order matters, because the flood reads the core flags and the last pass
 * reads finished core labels.
 */
#include "density_oracle.h"

#include <cmath>

namespace oracle {

namespace {

bool near(const std::vector<double> &xy, size_t i, size_t j, double eps, int metric)
{
    const double dx = xy[2 * i] - xy[2 * j];
    const double dy = xy[2 * i + 1] - xy[2 * j + 1];
    switch (metric) {
    case 0: {
        const volatile double sum = dx * dx + dy * dy; // no fused multiply-add
        return sum <= eps * eps;
    }
    case 1: return (std::fabs(dx) > std::fabs(dy) ? std::fabs(dx) : std::fabs(dy)) <= eps;
    default: return std::fabs(dx) + std::fabs(dy) <= eps;
    }
}

} // namespace

density_result density(const std::vector<double> &xy, double eps, int32_t min_samples, int metric)
{
    const size_t n = xy.size() / 2;
    density_result r;
    r.labels.assign(n, 0);
    r.core.assign(n, 0);
    for (size_t i = 0; i < n; i++) {
        int64_t count = 0;
        for (size_t j = 0; j < n; j++)
            count += near(xy, i, j, eps, metric);
        r.core[i] = count >= min_samples;
    }
    std::vector<size_t> stack;
    for (size_t i = 0; i < n; i++) {
        if (!r.core[i] || r.labels[i] != 0)
            continue;
        const int32_t label = ++r.clusters;
        r.labels[i] = label;
        stack.assign(1, i);
        while (!stack.empty()) {
            size_t p = stack.back();
            stack.pop_back();
            for (size_t q = 0; q < n; q++)
                if (r.core[q] && r.labels[q] == 0 && near(xy, p, q, eps, metric)) {
                    // Labelling before the push keeps a point from being stacked twice.
                    r.labels[q] = label;
                    stack.push_back(q);
                }
        }
    }
    for (size_t i = 0; i < n; i++) {
        if (r.core[i])
            continue;
        // Labels are read from core points and written to non-core ones, so the order of i does
        // not matter. With core neighbours labelled 3 then 2, the point takes 3 and then 2.
        for (size_t q = 0; q < n; q++)
            if (r.core[q] && near(xy, i, q, eps, metric) && (r.labels[i] == 0 || r.labels[q] < r.labels[i]))
                r.labels[i] = r.labels[q];
    }
    return r;
}

} // namespace oracle
