// A grouping context that lives as long as the test scope that holds it.
#pragma once

#include <stdexcept>

#include "varkel.h"

class Ctx {
public:
    Ctx()
    {
        if (ctx_create(&q_) != 0)
            throw std::runtime_error("no context");
    }
    ~Ctx() { ctx_destroy(q_); }
    Ctx(const Ctx &) = delete;
    Ctx &operator=(const Ctx &) = delete;
    qrv_t *get() const { return q_; }
    qrv_t *operator->() const { return q_; }

private:
    qrv_t *q_ = nullptr;
};
