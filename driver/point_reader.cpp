#include "point_reader.h"

namespace {

/* The white space that the formatted read skips before a number (C locale). */
bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

number_scan scan_numbers(const char *piece, size_t len, int32_t *values, int count)
{
    /* A zero byte ends the text just as the end of the piece does. */
    auto at = [&](size_t i) { return i < len ? piece[i] : '\0'; };
    size_t i = 0;
    for (int k = 0; k < count; k++) {
        if (k > 0) {
            if (at(i) != ',')
                return {k, false};
            i++;
        }
        while (is_space(at(i)))
            i++;
        bool negative = false;
        if (at(i) == '+' || at(i) == '-')
            negative = at(i++) == '-';
        if (!is_digit(at(i)))
            return {k, false};
        /* 2^31 is the largest magnitude any int32 needs; beyond it only "too large" matters. */
        const int64_t limit = int64_t{1} << 31;
        int64_t magnitude = 0;
        for (; is_digit(at(i)); i++) {
            if (magnitude <= limit)
                magnitude = magnitude * 10 + (at(i) - '0');
        }
        if (magnitude > (negative ? limit : limit - 1))
            return {k, true};
        values[k] = static_cast<int32_t>(negative ? -magnitude : magnitude);
    }
    return {count, false};
}
