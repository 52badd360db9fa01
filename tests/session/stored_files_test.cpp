// Today's state.json and task.json, as this version writes them, read and saved again unchanged come
// back byte for byte: key order, null against absent, the numbers' forms and the fields it leaves
// out. The files under stored/ were made by the commands and calls named beside each case.
#include "fixture.hpp"

#include <filesystem>
#include <string>

#include "session/task.hpp"

using app::Json;
using session_test::SessionTest;
using testing_rig::call;

namespace {

std::filesystem::path stored(const std::string& name) {
    return std::filesystem::path(VEXALO_SOURCE_DIR) / "tests" / "session" / "stored" / name;
}

class StoredFilesTest : public SessionTest {
  protected:
    // The fixture as the session's file, then a save that changes nothing.
    std::string saved_state_of(const std::string& fixture, bool pinned) {
        write("s1", "messages.jsonl", "{\"role\":\"user\",\"content\":\"a\"}\n");
        write("s1", "state.json", testing_rig::read_file(stored(fixture)));
        session::clear_all_caches();
        auto r = call("set_session_pinned_cmd", {{"sessionId", "s1"}, {"pinned", pinned}});
        EXPECT_TRUE(r.ok()) << r.body;
        return read("s1", "state.json");
    }
    std::string saved_task_of(const std::string& fixture) {
        write("s1", "messages.jsonl", "{\"role\":\"user\",\"content\":\"a\"}\n");
        write("s1", "task.json", testing_rig::read_file(stored(fixture)));
        session::clear_all_caches();
        auto t = session::load_task_runtime("s1");
        if (!t) {
            ADD_FAILURE() << "task.json did not read";
            return {};
        }
        EXPECT_TRUE(session::save_task_runtime("s1", *t).ok());
        return read("s1", "task.json");
    }
};

// Each file made by today's code survives a read and a save unchanged.
TEST_F(StoredFilesTest, TodaysFilesComeBackByteForByte) {
    for (const char* name : {"state_renamed_pinned.json", "state_after_turn.json", "state_every_field.json"}) {
        SCOPED_TRACE(name);
        const bool pinned = Json::parse(testing_rig::read_file(stored(name)))["pinned"].get<bool>();
        EXPECT_EQ(saved_state_of(name, pinned), testing_rig::read_file(stored(name)));
        session::clear_all_caches();
    }
    for (const char* name : {"task_completed.json", "task_running.json"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(saved_task_of(name), testing_rig::read_file(stored(name)));
        session::clear_all_caches();
    }
}

// The reader is lenient with state.json: padded texts, numbers given as texts, a pin given as a
// word, a wrong-typed value and a compression record missing a part all read as today's code reads
// them, and the save writes the cleaned record.
TEST_F(StoredFilesTest, LooseStateFileSavesAsTheCleanedRecord) {
    EXPECT_EQ(saved_state_of("state_loose_input.json", true),
              testing_rig::read_file(stored("state_loose_saved.json")));
}

}  // namespace
