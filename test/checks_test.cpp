// The consistency checks: their bounds, their report lines, and the cap on
// how many are printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>

#include "failed_checks.h"
#include "varkel.h"

namespace {

// CHKA accepts lo <= v < hi and CHKB accepts lo <= v <= hi. With bounds 0 and 5, v = 5 fails A and
// passes B; with both bounds 3, A's range is empty, so v = 3 fails there and passes B.
TEST(Checks, BoundsAreHalfOpenForAClosedForB)
{
    struct Case {
        char kind;
        long lo, v, hi;
        bool fails;
    };
    const Case cases[] = {
        {'A', 0, 0, 5, false}, {'A', 0, 4, 5, false},  {'A', 0, 5, 5, true},
        {'A', 0, -1, 5, true}, {'A', 3, 3, 3, true},   {'B', 0, 0, 5, false},
        {'B', 0, 5, 5, false}, {'B', 0, 6, 5, true},   {'B', 0, -1, 5, true},
        {'B', 3, 3, 3, false}, {'A', -1, -1, -1, true}, {'B', INT32_MIN, INT32_MAX, INT32_MAX, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "CHK" << c.kind << "(" << c.lo << ", " << c.v << ", "
                                        << c.hi << ")");
        FreshCheckCount failed; // a failure must print its line
        chk_err_last = c.fails ? 0 : 1; // the opposite, so the check must set it
        testing::internal::CaptureStdout();
        if (c.kind == 'A')
            CHKA(c.lo, c.v, c.hi);
        else
            CHKB(c.lo, c.v, c.hi);
        // The capture ends before the expectations run, because gtest prints its own failure
        // messages to stdout and they would be swallowed.
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(chk_err_last, c.fails ? 1 : 0);
        EXPECT_EQ(failed(), c.fails ? 1 : 0);
        EXPECT_EQ(out.empty(), !c.fails) << out;
    }
}

TEST(Checks, ReportLineNamesFileLineOperandsAndValues)
{
    qrv_t record{};
    qrv_t *qrv = &record;
    qrv->pn.box = 5;
    qrv->max_box_def = 2;
    int32_t bi = -1, cnt = 0;

    FreshCheckCount failed;
    testing::internal::CaptureStdout();
    // __LINE__ + 1 is the line of the check only while the call follows directly; a line put
    // between the two breaks the expected text.
    const int line_a = __LINE__ + 1;
    CHKA(0, bi, qrv->pn.box);
    const int line_b = __LINE__ + 1;
    CHKB(1, cnt, qrv->max_box_def);
    std::string want = "*** CHKA error <== test/checks_test.cpp(";
    want.append(std::to_string(line_a)).append(") 0(0) bi(-1) qrv->pn.box(5)\n");
    want.append("*** CHKB error <== test/checks_test.cpp(").append(std::to_string(line_b));
    want.append(") 1(1) cnt(0) qrv->max_box_def(2)\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), want);

    // The file is right-aligned in 8 places; any kind but 0 is B. The report
    // counts the failure, so checks on several threads count each one once.
    testing::internal::CaptureStdout();
    // chk_report tests nothing itself: it prints the operands it is handed, here with hi below lo,
    // and returns 1. The name a.c gets five spaces in front, 12345678 none.
    EXPECT_EQ(chk_report(7, -3, 2147483647L, -2147483648L, "a.c", 12, "lo", "v", "hi"), 1);
    EXPECT_EQ(chk_report(0, 0, 0, 0, "12345678", 1, "x", "y", "z"), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "*** CHKB error <==      a.c(12) lo(-3) v(2147483647) hi(-2147483648)\n"
              "*** CHKA error <== 12345678(1) x(0) y(0) z(0)\n");
    // Two failures come from the macros and two from the direct calls.
    EXPECT_EQ(failed(), 4);
}

TEST(Checks, OnlyTheFirst201FailuresArePrinted)
{
    FreshCheckCount failed;
    std::string out;
    testing::internal::CaptureStdout();
    // The range from 0 to 0 is empty for CHKA, so each pass fails and v numbers the failures.
    for (int32_t v = 1; v <= 201; v++)
        CHKA(0, v, 0);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 201);
    EXPECT_NE(out.find(" v(201) 0(0)\n"), std::string::npos);
    EXPECT_EQ(failed(), 201);

    testing::internal::CaptureStdout();
    CHKB(0, 202, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(failed(), 202);
    EXPECT_EQ(chk_err_last, 1);

    // A passing check sets chk_err_last back to 0 and leaves the total at 202.
    CHKB(0, 0, 0);
    EXPECT_EQ(failed(), 202);
    EXPECT_EQ(chk_err_last, 0);
}

} // namespace
