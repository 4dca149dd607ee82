/* The allocation-failure hook every allocation of the library and the engine asks. */
#include "varkel_testing.h"

#include <atomic>

long varkel_alloc_countdown = 0;
long varkel_engine_points_per_thread = 0;
int varkel_engine_last_layout = 0;

int varkel_alloc_fails_now(void)
{
    /* Engines on several threads may allocate at once: one of them takes the failure. */
    std::atomic_ref<long> countdown(varkel_alloc_countdown);
    long k = countdown.load(std::memory_order_relaxed);
    while (k > 0 && !countdown.compare_exchange_weak(k, k - 1, std::memory_order_relaxed))
        ;
    return k == 1;
}
