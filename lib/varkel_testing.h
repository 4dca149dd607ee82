/* Test hooks of the library; not part of the public interface. */
#ifndef VARKEL_TESTING_H
#define VARKEL_TESTING_H

#ifdef __cplusplus
extern "C" {
#endif

/*
 * When set to k > 0, the k-th allocation of the library from now on fails
 * (returns null) and the countdown stops at 0. 0 means no failure.
 */
extern long varkel_alloc_countdown;

#ifdef __cplusplus
}
#endif

#endif
