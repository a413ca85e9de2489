// Phased shutdown of the slot registry. Its own program: after shutdown the
// process has no per-thread state left.
#include <vector>

#include <gtest/gtest.h>
#include <zul/errors.h>
#include <zul/memory.h>
#include <zul/sync.h>

namespace {

std::vector<int> g_order;
void destroy_phase0(void *) { g_order.push_back(0); }
void destroy_phase2(void *) { g_order.push_back(2); }

TEST(SlotsShutdown, FreesPhaseByPhaseThenRefusesRegistration) {
    zul_raise_new(ZUL_NOT_FOUND, "zul.test", 1, "held by the last-error slot");
    zul_free(zul_malloc(8)); // the allocator's slots exist too

    zul_slot late{nullptr, 0xffffffffu, 0, 0};
    zul_slot early{nullptr, 0xffffffffu, 0, 0};
    ASSERT_GE(zul_slot_register(&late, destroy_phase2, 2, true), 0);
    ASSERT_GE(zul_slot_register(&early, destroy_phase0, 0, true), 0);
    EXPECT_LT(zul_slot_register(&early, destroy_phase0, 0, true), 0) << "registered twice";
    EXPECT_LT(zul_slot_register(&late, nullptr, 4, true), 0) << "no such phase";
    int marker = 0;
    ASSERT_TRUE(zul_slot_set(&late, &marker));
    ASSERT_TRUE(zul_slot_set(&early, &marker));
    EXPECT_EQ(zul_slot_get(&late), &marker);

    zul_slot gone{nullptr, 0xffffffffu, 0, 0};
    ASSERT_GE(zul_slot_register(&gone, nullptr, 3, false), 0);
    EXPECT_TRUE(zul_slot_unregister(&gone));
    EXPECT_FALSE(zul_slot_unregister(&gone));

    EXPECT_TRUE(zul_slots_shutdown());
    EXPECT_TRUE(zul_slots_shutdown()) << "again after success";
    zul_slot after{nullptr, 0xffffffffu, 0, 0};
    EXPECT_EQ(zul_slot_register(&after, nullptr, 1, true), -1);
    EXPECT_EQ(zul_slot_get(&late), nullptr);

#ifdef _WIN32
    // Freeing a fiber-local slot runs its destructor for the stored values.
    EXPECT_EQ(g_order, (std::vector<int>{0, 2}));
#endif
    // Without slots the runtime keeps working; errors are simply not kept.
    zul_raise_state();
    EXPECT_EQ(zul_last_error(), nullptr);
    void *p = zul_malloc(100);
    EXPECT_NE(p, nullptr);
    zul_free(p);
}

} // namespace
