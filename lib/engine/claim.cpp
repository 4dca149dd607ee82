/*
 * The engine's error codes in words: the one table every binding reads,
 * so that a code means the same in C, C++ and Python.
 */
#include "varkel_engine.h"

const char *vk_error_text(int code)
{
    switch (code) {
    case VK_EARG: return "invalid argument";
    case VK_ENOMEM: return "out of memory";
    case VK_EBUSY: return "engine in use by another call";
    case VK_ECANCELED: return "call cancelled";
    default: return code >= 0 ? "no error" : "unknown varkel error";
    }
}
