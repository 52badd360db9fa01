/*
 * Runs eight threads against one guarded vector and compares the final count with the number of
 * additions, so a lost update shows as a smaller total; a second test passes a value out of the
 * callback and reads through a const reference.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "util/guarded.hpp"

namespace {

// Both ways in exclude each other: threads adding through `with` and through a held handle lose no
// addition between them.
TEST(Guarded, WithAndLockedHandlesExcludeEachOther) {
    util::Guarded<std::vector<int>> counts(std::in_place, 1, 0);
    constexpr int kThreads = 8;
    constexpr int kAdds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kAdds; ++i) {
                // Adding t puts odd and even threads out of step, so both ways in compete at the
                // same i. Each thread makes 10000 additions either way, 160000 in total.
                if ((i + t) % 2 == 0) {
                    counts.with([](std::vector<int>& c) { ++c[0]; });
                } else {
                    auto held = counts.lock();
                    ++(*held)[0];
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counts.with([](const std::vector<int>& c) { return c[0]; }), kThreads * kAdds);
}

TEST(Guarded, GivesBackWhatTheWorkReturnsAndReadsThroughConst) {
    util::Guarded<std::string> text(std::in_place, "ab");
    const std::size_t size = text.with([](std::string& s) {
        s += "c";
        return s.size();
    });
    EXPECT_EQ(size, 3u);
    const auto& view = text;
    EXPECT_EQ(*view.lock(), "abc");
    EXPECT_EQ(view.with([](const std::string& s) { return s.front(); }), 'a');
}

}  // namespace
