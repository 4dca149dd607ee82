// The state cell building leaves, compared field for field: what the fast
// cell building must leave exactly as the plain list pushes do.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "varkel.h"

inline void expect_same_cells(const qrv_t *a, const qrv_t *b)
{
    ASSERT_EQ(a->x_num, b->x_num);
    ASSERT_EQ(a->max_box_def, b->max_box_def);
    ASSERT_EQ(a->pn.def, b->pn.def);
    ASSERT_EQ(a->pn.box, b->pn.box);
    ASSERT_EQ(a->pn.BT_x, b->pn.BT_x);
    ASSERT_EQ(a->pn.BT_y, b->pn.BT_y);
    for (int32_t i = 0; i < a->pn.def; i++) {
        const def_t &p = a->def[i], &q = b->def[i];
        ASSERT_EQ(p.next, q.next) << "def " << i;
        ASSERT_EQ(p.prev, q.prev) << "def " << i;
        ASSERT_EQ(p.box_no, q.box_no) << "def " << i;
        ASSERT_EQ(p.parent, q.parent) << "def " << i;
        ASSERT_EQ(p.weight, q.weight) << "def " << i;
    }
    ASSERT_EQ(0, std::memcmp(a->box, b->box, sizeof(box_t) * static_cast<size_t>(a->pn.box)));
    ASSERT_EQ(0, std::memcmp(a->BT_x, b->BT_x, sizeof(bt_t) * static_cast<size_t>(a->pn.BT_x)));
    ASSERT_EQ(0, std::memcmp(a->BT_y, b->BT_y, sizeof(bt_t) * static_cast<size_t>(a->pn.BT_y)));
}
