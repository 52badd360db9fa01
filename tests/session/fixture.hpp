#pragma once
// Session tests: a fresh home per test (the rig) and empty process-wide session caches, since a list
// cached by the previous test would otherwise be served for 20 seconds.
#include <gtest/gtest.h>

#include <string>

#include "session/session.hpp"
#include "session/task.hpp"
#include "support/ipc.hpp"
#include "support/test_env.hpp"

namespace session_test {

class SessionTest : public ::testing::Test {
  protected:
    void SetUp() override { session::clear_all_caches(); }
    void TearDown() override { session::clear_all_caches(); }

    static std::filesystem::path sessions() { return testing_rig::vexalo_root() / "work" / "sessions"; }
    static std::filesystem::path dir(const std::string& id) { return sessions() / id; }
    static void write(const std::string& id, const std::string& file, const std::string& text) {
        testing_rig::write_file(dir(id) / file, text);
    }
    static std::string read(const std::string& id, const std::string& file) {
        return testing_rig::read_file(dir(id) / file);
    }
    static app::Json state(const std::string& id) { return app::Json::parse(read(id, "state.json")); }
};

}  // namespace session_test
