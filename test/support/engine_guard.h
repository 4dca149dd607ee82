// An engine that lives as long as the test scope that holds it.
#pragma once

#include <stdexcept>

#include "varkel_engine.h"

struct Engine {
    vk_engine *e = nullptr;
    Engine()
    {
        if (vk_engine_create(&e) != 0)
            throw std::runtime_error("no engine");
    }
    ~Engine() { vk_engine_destroy(e); }
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;
};
