/*
 * Creates a context, groups thirteen fixed points with it, destroys it, then prints the count and
 * each point's group number.
 */
#include <stdio.h>

#include "varkel.h"

int main(void)
{
    xy_pt points[13] = {{0, 3}, {2, 3}, {3, 1}, {5, 3}, {4, 0}, {8, 5}, {6, 0},
                        {6, 4}, {7, 1}, {7, 2}, {7, 8}, {8, 3}, {10, 3}};
    int32_t groups[13];

    qrv_t *ctx = NULL;
    if (ctx_create(&ctx) != 0)
        return 1;
    int count = group_points(ctx, 13, points, groups, 2); /* neighbours: |dx| < 2 and |dy| < 2 */
    /* The labels are in the caller's own array, so they outlive the context. */
    ctx_destroy(ctx);

    printf("%d groups:", count); /* 3 groups: 0 0 1 2 1 0 3 2 3 3 0 3 0 */
    for (int i = 0; i < 13; i++)
        printf(" %d", groups[i]);
    printf("\n");
    return 0;
}
