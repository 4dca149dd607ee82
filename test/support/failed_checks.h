// The check counter is process-wide, and some tests fail checks on purpose:
// a test counts only the failures of its own scope, whatever ran before it.
#pragma once

#include <cstdint>

#include "varkel.h"

// Failed checks since construction.
class FailedChecks {
public:
    int32_t operator()() const { return chk_err_total - start_; }

private:
    int32_t start_ = chk_err_total;
};

// For a scope that reads report lines: the library prints only the first 201
// failures of a process, so the count starts over at 0 here, and the scope's
// failures are added to the earlier ones when it ends.
class FreshCheckCount {
public:
    FreshCheckCount() { chk_err_total = 0; }
    ~FreshCheckCount() { chk_err_total += saved_; }
    FreshCheckCount(const FreshCheckCount &) = delete;
    FreshCheckCount &operator=(const FreshCheckCount &) = delete;
    int32_t operator()() const { return chk_err_total; }

private:
    int32_t saved_ = chk_err_total;
};
