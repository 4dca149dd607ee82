/* The pool of idle engines and contexts that the module's entries borrow from. */
#ifndef VARKEL_ENGINE_POOL_H
#define VARKEL_ENGINE_POOL_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include "varkel_engine.h"

/*
 * Engines and contexts are costly to warm up (their buffers grow to fit the
 * largest call) but may serve one thread at a time only, so idle ones wait in
 * a pool and each call borrows one. The idle ones are bounded in number and
 * in bytes, so a burst of threads or one huge call does not pin its memory
 * for the life of the process.
 */
template <typename T, int (*Create)(T **), void (*Destroy)(T *), int64_t (*Bytes)(const T *)>
class pool {
public:
    class lease {
    public:
        explicit lease(pool &owner) : owner_(owner), item_(owner.take()) {}
        ~lease() { owner_.give_back(item_); }
        lease(const lease &) = delete;
        lease &operator=(const lease &) = delete;
        T *get() const { return item_; }

    private:
        pool &owner_;
        T *item_;
    };

    /* What the idle ones hold, every buffer counted (for the benchmark). */
    int64_t idle_bytes()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return idle_bytes_;
    }

    void clear()
    {
        std::vector<T *> idle;
        {
            std::lock_guard<std::mutex> hold(lock_);
            idle.swap(idle_);
            idle_bytes_ = 0;
        }
        for (T *item : idle)
            Destroy(item);
    }

private:
    static constexpr size_t kMaxIdle = 8;
    static constexpr int64_t kMaxIdleBytes = int64_t{512} << 20;

    T *take()
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (!idle_.empty()) {
                T *item = idle_.back();
                idle_.pop_back();
                idle_bytes_ -= Bytes(item);
                return item;
            }
        }
        T *item = nullptr;
        if (Create(&item) != 0 || item == nullptr)
            throw std::bad_alloc();
        return item;
    }

    void give_back(T *item)
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            int64_t bytes = Bytes(item);
            if (idle_.size() < kMaxIdle && idle_bytes_ + bytes <= kMaxIdleBytes) {
                idle_.push_back(item);
                idle_bytes_ += bytes;
                return;
            }
        }
        Destroy(item);
    }

    std::mutex lock_;
    std::vector<T *> idle_;
    int64_t idle_bytes_ = 0;
};

using engine_pool = pool<vk_engine, vk_engine_create, vk_engine_destroy, vk_engine_bytes>;

/* The module's engines, shared by every entry that groups with the engine. */
engine_pool &engines();

/* An output array of an engine call, by its bytes. */
struct output_bytes {
    void *data;
    size_t bytes;
};

/*
 * Runs call (one engine call on engine) with the GIL released and returns its
 * result. On the main thread a call of work items or more runs on a thread of
 * its own while this one looks for signals every 50 ms; when a signal's
 * handler raises (Ctrl-C: KeyboardInterrupt), the call is cancelled, waited
 * for, outputs are zeroed and the handler's exception is thrown, so that the
 * engine goes back to the pool unharmed. The result goes to engine_result.
 * With the GIL held (engine_call.cpp).
 */
int32_t call_engine(vk_engine *engine, int64_t work, std::initializer_list<output_bytes> outputs,
                    const std::function<int32_t()> &call);

/* Once, at the module's start: the thread whose signals Python handles. */
void remember_main_thread();

/* One of an entry's own checks on what its caller passed: the message when it fails. */
struct refusal {
    bool fails;
    std::string message;
};

/*
 * The one translation of an engine result for every entry.
 * @return result when it is 0 or more. Else throws what a Python user expects:
 * VK_ENOMEM MemoryError, VK_EBUSY RuntimeError, VK_ECANCELED KeyboardInterrupt,
 * VK_EARG ValueError with the message of the first of the entry's checks that
 * fails (or otherwise when none does), any other code RuntimeError naming it.
 * With the GIL held (engine_call.cpp).
 */
int32_t engine_result(int32_t result, std::initializer_list<refusal> checks, const char *otherwise);

/* engine_result for vk_group and vk_label_mask, which refuse eps < 1 and threads < 0 alike. */
int32_t grouping_result(int32_t result, int32_t eps, int32_t threads, const char *otherwise);

/* count records of the engine, copied out as bytes (an empty array for none). With the GIL held. */
pybind11::array_t<uint8_t> record_bytes(const void *records, int32_t count, size_t record_size);

#endif
