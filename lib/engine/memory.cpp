/*
 * The engine's memory blocks: fresh anonymous memory, populated in one go
 * when a block must grow (far cheaper than a fault a page as the writes
 * reach it), on huge pages where aligned; kept for later calls. The huge
 * page advice comes before populating, as in lib/varkel.cpp's settle_block:
 * pages populated small stay small (measured there).
 */
#include "engine/internal.h"
#include "varkel_testing.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace vk {
namespace {

#if defined(__linux__)
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
constexpr size_t huge_page = size_t{2} << 20;
constexpr size_t small_page = 4096;
/* Populated this much at a time, a look for a cancel between: 10 to 30 ms on a busy machine. */
constexpr size_t populate_step = size_t{16} << 20;

void *map_block(size_t bytes, cancel_flag cancel)
{
    size_t want = bytes + huge_page;
    void *raw = mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        return nullptr;
    uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    uintptr_t aligned = (start + huge_page - 1) & ~(huge_page - 1);
    if (aligned > start)
        munmap(raw, aligned - start);
    uintptr_t end = start + want;
    if (end > aligned + bytes)
        munmap(reinterpret_cast<void *>(aligned + bytes), end - (aligned + bytes));
    void *p = reinterpret_cast<void *>(aligned);
    if (bytes >= huge_page)
        madvise(p, bytes & ~(huge_page - 1), MADV_HUGEPAGE);
    for (size_t at = 0; at < bytes; at += populate_step) {
        if (cancel.state != nullptr && cancel.raised()) {
            munmap(p, bytes);
            return nullptr;
        }
        const size_t step = std::min(populate_step, bytes - at);
        unsigned char *q = static_cast<unsigned char *>(p) + at;
        if (madvise(q, step, MADV_POPULATE_WRITE) != 0) {
            /* Older kernels: fault the pages in now, one write a page. */
            for (size_t k = 0; k < step; k += small_page)
                static_cast<volatile unsigned char *>(q)[k] = 0;
        }
    }
    return p;
}

void unmap_block(void *p, size_t bytes)
{
    if (p != nullptr)
        munmap(p, bytes);
}

size_t round_block(size_t bytes) { return (bytes + small_page - 1) & ~(small_page - 1); }
#else
void *map_block(size_t bytes, cancel_flag)
{
    void *p = std::malloc(bytes);
    if (p != nullptr)
        std::memset(p, 0, bytes);
    return p;
}
void unmap_block(void *p, size_t) { std::free(p); }
size_t round_block(size_t bytes) { return (bytes + 63) & ~size_t{63}; }
#endif

} // namespace

bool block::reserve(size_t need)
{
    if (need <= bytes)
        return true;
    if (varkel_alloc_fails_now())
        return false;
    size_t size = round_block(need);
    void *p = map_block(size, cancel);
    if (p == nullptr)
        return false;
    release();
    base = static_cast<unsigned char *>(p);
    bytes = size;
    return true;
}

void block::release()
{
    unmap_block(base, bytes);
    base = nullptr;
    bytes = 0;
}

} // namespace vk
