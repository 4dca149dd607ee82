// vk_error_text: every code in words, from the one table every binding reads.
#include "varkel_engine.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ErrorText, EveryCode)
{
    const struct {
        int code;
        const char *text;
    } cases[] = {
        {VK_EARG, "invalid argument"},
        {VK_ENOMEM, "out of memory"},
        {VK_EBUSY, "engine in use by another call"},
        {VK_ECANCELED, "call cancelled"},
        {-5, "unknown varkel error"},
        {INT32_MIN, "unknown varkel error"},
        {0, "no error"},
        {7, "no error"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(std::string(vk_error_text(c.code)), c.text) << c.code;
}

} // namespace
