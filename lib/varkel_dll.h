/*
 * varkel shared library (libVARKEL_dll, CMake target varkel::dll): the three
 * entry points it exports, and the point record they take. The library keeps
 * one grouping context of its own; the entry points take turns on it, so they
 * may be called from several threads (one grouping runs at a time).
 *
 * The full interface (contexts of your own, the stages, the fast engine) is
 * in varkel.h and varkel_engine.h and lives in the static library (libvarkel,
 * varkel::varkel), which also holds these three entry points.
 */
#ifndef VARKEL_DLL_H
#define VARKEL_DLL_H

#include <stdint.h>

#include "varkel_point.h"

#if defined(_WIN32)
#  if defined(VARKEL_BUILDING_DLL)
#    define VARKEL_API __declspec(dllexport)
#  elif defined(VARKEL_USING_DLL)
#    define VARKEL_API __declspec(dllimport)
#  else
#    define VARKEL_API
#  endif
#else
#  define VARKEL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Ordinal 1: groups n points with the library's context: groups[i] = 0 for a
 * point without a neighbour (|dx| < eps and |dy| < eps), 1..G by each group's
 * lowest input index. @return G, or -1 (no context, bad argument, or no memory).
 */
VARKEL_API int grp_exec(int32_t n, xy_pt *points, int32_t *groups, int32_t eps);
/*
 * Ordinal 2: creates the library's context; keeps an existing one.
 * @return 0, or -1 without memory.
 */
VARKEL_API int grp_init(void);
/* Ordinal 3: releases the library's context; harmless without one. */
VARKEL_API void grp_term(void);

#ifdef __cplusplus
}
#endif

#endif /* VARKEL_DLL_H */
