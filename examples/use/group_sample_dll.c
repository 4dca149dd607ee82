/* Groups the 13-point sample through the shared library's entry points (varkel::dll). */
#include <stdio.h>

#include "varkel_dll.h"

int main(void)
{
    xy_pt points[13] = {{0, 3}, {2, 3}, {3, 1}, {5, 3}, {4, 0}, {8, 5}, {6, 0},
                        {6, 4}, {7, 1}, {7, 2}, {7, 8}, {8, 3}, {10, 3}};
    int32_t groups[13];

    if (grp_init() != 0)
        return 1;
    int count = grp_exec(13, points, groups, 2);
    grp_term();

    printf("%d groups:", count); /* 3 groups: 0 0 1 2 1 0 3 2 3 3 0 3 0 */
    for (int i = 0; i < 13; i++)
        printf(" %d", groups[i]);
    printf("\n");
    return 0;
}
