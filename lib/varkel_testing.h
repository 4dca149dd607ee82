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

/*
 * Consumes one step of the countdown. @return 1 when this allocation is the
 * one to fail, else 0. Every allocation of the library and of the engine
 * asks it first.
 */
int varkel_alloc_fails_now(void);

/*
 * When set to k > 0, the engine runs a thread for every k points instead of
 * only on calls large enough to gain from threads, so that small test
 * inputs run the threaded passes. Set it before any engine call.
 */
extern long varkel_engine_points_per_thread;

/*
 * The word layout of the engine's last call on the sort path: 1 narrow,
 * 2 split, 3 mid, 4 wide, 5 wide with offsets beside the index, 6 split
 * with the y offset's lowest bits beside the index. Lets tests
 * show that their inputs reach every layout.
 */
extern int varkel_engine_last_layout;

#ifdef __cplusplus
}
#endif

#endif
