/*
 * The engine's kept worker threads (internal.h: thread_team). A worker
 * sleeps on its own counter between jobs, after a short spin, so that calls
 * in quick succession find it awake; the caller spins, then sleeps, on the
 * count of workers still in the job.
 */
#include "engine/internal.h"

#include <algorithm>
#include <system_error>

namespace vk {
namespace {

constexpr int spin_rounds = 4000;

template <typename T> T await_change(const std::atomic<T> &a, T old)
{
    T now;
    for (int spin = 0; spin < spin_rounds; ++spin)
        if ((now = a.load(std::memory_order_acquire)) != old)
            return now;
    while ((now = a.load(std::memory_order_acquire)) == old)
        a.wait(old, std::memory_order_acquire);
    return now;
}

} // namespace

int thread_team::grow(int count)
{
    count = std::min(count, max_threads - 1);
    while (workers_ < count) {
        const int t = workers_ + 1;
        try {
            slots_[t].thread = std::thread([this, t] { work(t); });
        } catch (const std::system_error &) {
            break;
        }
        ++workers_;
    }
    return std::min(workers_, count);
}

void thread_team::work(int t)
{
    u32 seen = 0;
    for (;;) {
        seen = await_change(slots_[t].go, seen);
        if (stop_)
            return;
        job_(body_, t, size_);
        if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1)
            pending_.notify_one();
    }
}

void thread_team::finish()
{
    int left;
    for (int spin = 0; spin < spin_rounds; ++spin)
        if (pending_.load(std::memory_order_acquire) == 0)
            return;
    while ((left = pending_.load(std::memory_order_acquire)) != 0)
        pending_.wait(left, std::memory_order_acquire);
}

thread_team::~thread_team()
{
    stop_ = true;
    for (int t = 1; t <= workers_; ++t) {
        slots_[t].go.fetch_add(1, std::memory_order_release);
        slots_[t].go.notify_one();
    }
    for (int t = 1; t <= workers_; ++t)
        slots_[t].thread.join();
}

} // namespace vk
