/*
 * One call's hold on an engine, the same for every entry point: arguments
 * refused before anything is touched, a second call turned away with
 * VK_EBUSY, exceptions and cancels turned into their codes, and the caller's
 * outputs zeroed on every error, so that a failed call never leaves half
 * made labels behind. The codes' texts are in claim.cpp (vk_error_text).
 */
#ifndef VARKEL_ENGINE_CLAIM_H
#define VARKEL_ENGINE_CLAIM_H

#include "engine/internal.h"

#include <cstring>
#include <initializer_list>

namespace vk {

/* A caller's array written by the call: zeroed on an error. p may be null and bytes 0. */
struct output {
    void *p;
    size_t bytes;
};

inline void zero_outputs(std::initializer_list<output> outs)
{
    for (const output &o : outs)
        if (o.p != nullptr && o.bytes != 0)
            std::memset(o.p, 0, o.bytes);
}

/*
 * Runs body() holding the engine. forget() drops the call's records after
 * any error made under the claim.
 * @return body's result; VK_EARG when !args_ok, VK_EBUSY when another call
 * holds the engine (nothing of it touched), VK_ENOMEM for an exception,
 * VK_ECANCELED when vk_cancel came during the call, whatever body returned;
 * on each of these the outputs are all 0.
 */
template <typename Body, typename Forget>
int32_t claimed_call(vk_engine *engine, bool args_ok, std::initializer_list<output> outs, Body &&body,
                     Forget &&forget)
{
    if (!args_ok) {
        zero_outputs(outs);
        return VK_EARG;
    }
    if (!engine->claim()) {
        zero_outputs(outs);
        return VK_EBUSY;
    }
    int32_t g;
    try {
        g = body();
    } catch (...) {
        g = VK_ENOMEM;
    }
    /* Stages cut short by a cancel leave their outputs half made; a block refused for one fails as without memory. */
    if (engine->cancelled())
        g = VK_ECANCELED;
    if (g < 0) {
        forget();
        zero_outputs(outs);
    }
    engine->release();
    return g;
}

} // namespace vk

#endif
