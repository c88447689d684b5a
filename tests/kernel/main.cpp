#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // Real-clock tests leave threads behind in the parent; death tests must
    // start afresh.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
