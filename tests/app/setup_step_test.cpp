// The setup step starts each background loop once per process, however often it is called.
#include <gtest/gtest.h>

#include <filesystem>

#include "program/setup_step.hpp"
#include "engine/scheduled_runs.hpp"

namespace {

std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

TEST(SetupStep, StartsTheSchedulerAndHeartbeatLoopsOnceEvenWhenCalledAgain) {
    const std::size_t before = thread_count();
    program::setup_step();
    // The two loops, and at most one pool worker that looks for pending maintenance.
    const std::size_t after_first = thread_count();
    EXPECT_GE(after_first, before + 2);
    EXPECT_LE(after_first, before + 3);

    program::setup_step();
    engine::scheduled::init_scheduled_task_runner();
    engine::scheduled::init_heartbeat_runner();
    EXPECT_LE(thread_count(), after_first);
}

}  // namespace
