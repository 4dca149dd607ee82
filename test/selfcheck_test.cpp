#include <gtest/gtest.h>
#include "varkel.h"

TEST(Placeholder, Builds) { EXPECT_EQ(chk_err_total, 0); }
