// The owner of C-library objects: each object held is freed exactly once, unless given up.
#include <gtest/gtest.h>

#include <vector>

#include "util/handle.hpp"

using namespace orvalis;

namespace {

std::vector<int*> freed;  // what the release function was handed, in order
void release_int(int* p) { freed.push_back(p); }
using IntHandle = Handle<int*, release_int>;
using Freed = std::vector<int*>;

class HandleTest : public ::testing::Test {
protected:
    void SetUp() override { freed.clear(); }
};

}  // namespace

TEST_F(HandleTest, FreesWhatItHoldsOnceWhereverItMoves) {
    int a = 0, b = 0;
    {
        const IntHandle empty;
        EXPECT_FALSE(empty);
        IntHandle first(&a);
        ASSERT_TRUE(first);
        IntHandle second(std::move(first));
        EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): the moved-from handle is what is tested
        EXPECT_EQ(second.get(), &a);
        IntHandle target(&b);
        target = std::move(second);  // the object it held goes now
        EXPECT_EQ(freed, Freed{&b});
        EXPECT_EQ(target.get(), &a);
    }
    EXPECT_EQ(freed, (Freed{&b, &a}));
}

TEST_F(HandleTest, ResetFreesTheOldObjectAndReleaseGivesUpTheNew) {
    int a = 0, b = 0;
    {
        IntHandle h(&a);
        h.reset(&b);
        EXPECT_EQ(freed, Freed{&a});
        int* given = h.release();
        EXPECT_EQ(given, &b);
        EXPECT_FALSE(h);
    }
    EXPECT_EQ(freed, Freed{&a});
}

TEST_F(HandleTest, OutFreesTheOldObjectAndHoldsWhatTheCallWrites) {
    int a = 0, b = 0;
    const auto call = [&](int** slot) {
        EXPECT_EQ(*slot, nullptr);
        *slot = &b;
    };
    {
        IntHandle h(&a);
        call(h.out());
        EXPECT_EQ(freed, Freed{&a});
        EXPECT_EQ(h.get(), &b);
    }
    EXPECT_EQ(freed, (Freed{&a, &b}));
}
