// A check shared by the tests of every reason enum of the core.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>

// Every value of a reason enum reaches a user as words of its own: none is
// missing (gives the switch's fallback), none is empty, no two read alike (a
// user could not tell them apart). The values run from 0 without a gap, and
// every number past the last gives the fallback, so a reason added later is
// checked without being named here; `late` is one that must be among them.
template <typename E, typename Text>
void expect_texts_of_their_own(Text text, E late) {
    constexpr int beyond = 255;
    const std::string fallback = text(static_cast<E>(beyond));
    std::set<std::string> seen;
    int count = 0;
    for (; count < beyond; count++) {
        const char *t = text(static_cast<E>(count));
        ASSERT_NE(t, nullptr) << count;
        if (fallback == t) break;
        EXPECT_NE(std::string(t), "") << count;
        EXPECT_TRUE(seen.insert(t).second) << count << ": " << t;
    }
    EXPECT_GT(count, static_cast<int>(late));
    for (int i = count; i < beyond; i++) EXPECT_EQ(fallback, text(static_cast<E>(i))) << "a gap at " << count;
}
