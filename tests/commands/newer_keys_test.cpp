// The settings stores under a newer version's files: keys this version does not know, at the top of
// the file and in each entry, survive a save through the commands, in place (after the known keys
// of their table), and a file without them is written back exactly as before.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "support/ipc.hpp"
#include "support/test_env.hpp"

namespace newer_keys {

using app::Json;
using testing_rig::call;
namespace fs = std::filesystem;

// A newer version's line: put after the first line (from the previous insertion on) that starts
// with `after`; an empty `after` puts it at the top of the file.
struct Insert {
    std::string after;
    std::string line;
};

struct Row {
    const char* name;
    fs::path file;  // below ~/.vexalo
    std::function<void()> setup;
    std::vector<Insert> inserts;
    std::string command;
    std::function<Json()> args;
    std::string from, to;  // what the save changes in the text (first occurrence)
};

std::string with_inserts(const std::string& text, const std::vector<Insert>& inserts) {
    std::string out = text;
    std::size_t pos = 0;  // always at the start of a line
    for (const auto& in : inserts) {
        if (in.after.empty()) {
            out.insert(0, in.line + "\n");
            pos = in.line.size() + 1;
            continue;
        }
        std::size_t start = pos;
        while (start < out.size() && out.compare(start, in.after.size(), in.after) != 0) {
            start = out.find('\n', start);
            start = start == std::string::npos ? out.size() : start + 1;
        }
        if (start >= out.size()) {
            ADD_FAILURE() << "no line starts with " << in.after << " in\n" << out;
            return out;
        }
        std::size_t end = out.find('\n', start);
        end = end == std::string::npos ? out.size() : end + 1;
        out.insert(end, in.line + "\n");
        pos = end + in.line.size() + 1;
    }
    return out;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from << " not in\n" << text;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Values a save makes anew each time: a time stamp, a fresh encryption of the same secret.
std::string masked(const std::string& text) {
    static const std::regex fresh(R"((^|\n)(updated_at|encrypted_[a-z_]+) = "[^"\n]*")");
    return std::regex_replace(text, fresh, "$1$2 = \"…\"");
}

void hand_write(const fs::path& path, const std::string& text) {
    testing_rig::write_file(path, text);
    // Past the caches' last look, even on a coarse clock.
    fs::last_write_time(path, fs::file_time_type::clock::now() + std::chrono::seconds(5));
}

void ok(const std::string& name, const Json& args) {
    auto r = call(name, args);
    ASSERT_TRUE(r.ok()) << name << ": " << r.body;
}

TEST(NewerKeys, EveryStoreKeepsThemAndWritesTodaysFileAsBefore) {
    const fs::path root = testing_rig::vexalo_root();
    const fs::path settings = root / "settings";
    fs::create_directories(root / "work" / "a");
    const std::string protected_dir = (root / "work" / "a").string();
    std::string asr_id;

    const std::vector<Row> rows = {
        {"providers", settings / "providers.toml",
         [] {
             ok("add_provider_cmd", {{"req",
                                      {{"name", "P1"},
                                       {"api_key", "sk-newer-1"},
                                       {"protocol", "openai"},
                                       {"base_url", "http://127.0.0.1:9/v1"},
                                       {"models", {"m1"}}}}});
         },
         {{"", "future_top = \"t\"\n"},
          {"encrypted_key = ", "rate_limit = { burst = [1, 2], rpm = 60 }"},
          {"base_url = ", "weight = 2"},
          {"capabilities = ", "context_window = 128000"}},
         "update_provider_basic_cmd",
         [] {
             // The page sends the endpoints whole: the one it sends back keeps its newer keys.
             return Json{{"req",
                          {{"provider_id", "p1"},
                           {"name", "P2"},
                           {"endpoints", {{{"protocol", "openai"}, {"base_url", "http://127.0.0.1:9/v1"}}}}}}};
         },
         "name = \"P1\"", "name = \"P2\""},
        {"active", settings / "active.toml",
         [] {
             ok("switch_role_cmd",
                {{"req", {{"role", "general"}, {"provider_id", "p1"}, {"protocol", "openai"}, {"model_id", "m1"}}}});
         },
         {{"", "future_top = 1\n"}, {"model_id = \"m1\"", "temperature = 0.5"}, {"model_id = \"\"", "fallback = true"}},
         "switch_role_cmd",
         [] {
             return Json{
                 {"req", {{"role", "fast"}, {"provider_id", "p1"}, {"protocol", "openai"}, {"model_id", "m1"}}}};
         },
         "[fast]\nprovider_id = \"\"\nprotocol = \"openai\"\nmodel_id = \"\"",
         "[fast]\nprovider_id = \"p1\"\nprotocol = \"openai\"\nmodel_id = \"m1\""},
        {"config", root / "config.toml", [] { ok("update_global_config", {{"req", {{"max_steps", 300}}}}); },
         {{"", "future_top = true\n"},
          {"debug_trace_enabled = ", "theme = \"dark\""},
          {"max_entry_content_chars = ", "decay_curve = [1, 2]"},
          {"use_for_remote_relay = ", "use_for_mcp = false"},
          {"persona_preset = ", "agent_future = 2026-05-01T08:00:00Z"},
          {"model_id = ", "avatar = \"🦊\""}},
         "update_global_config", [] { return Json{{"req", {{"max_steps", 77}}}}; }, "max_steps = 300",
         "max_steps = 77"},
        {"pets", root / "config.toml",
         [] {
             // Once through the page, so that the file holds the pets as the page's save trims them.
             ok("update_global_config", {{"req", {{"pet_agents", call("get_global_config").data()["pet_agents"]}}}});
         },
         {{"", "future_pets = 1"}, {"avatar = ", "mood = \"calm\""}},
         "update_global_config",
         [] {
             // The page sends the pets whole, as it lists them.
             Json pets = call("get_global_config").data()["pet_agents"];
             EXPECT_TRUE(pets.is_array() && !pets.empty()) << pets.dump();
             pets[0]["name"] = "改名";
             return Json{{"req", {{"pet_agents", pets}}}};
         },
         "[[agent.pet_agents]]\nid = \"fox_scout\"\nname = \"赤狐侦察兵\"",
         "[[agent.pet_agents]]\nid = \"fox_scout\"\nname = \"改名\""},
        {"tts", settings / "tts_providers.toml", [] { ok("init_tts_providers_cmd", Json::object()); },
         {{"active_provider_id = ", "future_top = \"t\""}, {"volume = ", "emotion = { level = 2, name = \"happy\" }"}},
         "update_tts_provider_cmd",
         [] { return Json{{"req", {{"provider_id", "aliyun"}, {"sample_rate", 16000}}}}; }, "sample_rate = 24000",
         "sample_rate = 16000"},
        {"asr", settings / "asr_providers.toml",
         [&asr_id] {
             auto r = call("upsert_asr_provider_cmd",
                           {{"req",
                             {{"name", "阿里 ASR"},
                              {"vendor", "alibaba"},
                              {"auth", {{"access_key_id", "AK1"}, {"access_key_secret", "SK1-secret-value"}, {"app_key", "A"}}},
                              {"headers", {{"Authorization", "Bearer hk-9"}}}}}});
             ASSERT_TRUE(r.ok()) << r.body;
             asr_id = r.data().get<std::string>();
         },
         {{"active_provider_id = ", "future_top = 3"}, {"encrypted_headers = ", "region = \"cn\""}},
         "upsert_asr_provider_cmd",
         [&asr_id] {
             return Json{{"req",
                          {{"provider_id", asr_id},
                           {"name", "阿里 ASR 2"},
                           {"vendor", "alibaba"},
                           {"auth", {{"access_key_id", "AK1"}, {"access_key_secret", "SK1-secret-value"}, {"app_key", "A"}}},
                           {"headers", {{"Authorization", "Bearer hk-9"}}}}}};
         },
         "name = \"阿里 ASR\"", "name = \"阿里 ASR 2\""},
        {"file roots", settings / "file_roots.toml",
         [&protected_dir] { ok("add_protected_root_cmd", {{"path", protected_dir}}); },
         {{"allow_all_directories = ", "future_top = [\"x\"]"}}, "set_allow_all_directories_cmd",
         [] { return Json{{"enabled", true}}; }, "allow_all_directories = false", "allow_all_directories = true"},
        {"plugins", settings / "plugins.toml", [] { ok("uninstall_plugin_cmd", {{"pluginId", "2"}}); },
         {{"]", "future_top = { from = \"newer\" }"}}, "uninstall_plugin_cmd",
         [] { return Json{{"pluginId", "3"}}; }, "\n    \"3\",", ""},
    };

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.setup();
        const std::string today = testing_rig::read_file(row.file);
        ok(row.command, row.args());
        EXPECT_EQ(masked(testing_rig::read_file(row.file)), masked(replaced(today, row.from, row.to)));

        const std::string newer = with_inserts(today, row.inserts);
        hand_write(row.file, newer);
        ok(row.command, row.args());
        const std::string saved = testing_rig::read_file(row.file);
        EXPECT_EQ(masked(saved), masked(replaced(newer, row.from, row.to)));
        // What is kept is what the file held: a secret is never written back in the clear.
        for (const char* secret : {"sk-newer-1", "SK1-secret-value", "hk-9"})
            EXPECT_EQ(saved.find(secret), std::string::npos) << saved;
        // Read back, nothing more is added or lost.
        ok(row.command, row.args());
        EXPECT_EQ(masked(testing_rig::read_file(row.file)), masked(saved));
    }
}

// An id a newer version installed names no plugin here: it is listed nowhere but kept in the file.
TEST(NewerKeys, PluginsKeepIdsMissingFromTheCatalog) {
    const fs::path file = testing_rig::vexalo_root() / "settings" / "plugins.toml";
    hand_write(file, "installed = [\n    \"2\",\n    \"3\",\n    \"zz-future\",\n]\nfuture = 1\n");
    ok("uninstall_plugin_cmd", {{"pluginId", "2"}});
    EXPECT_EQ(testing_rig::read_file(file), "installed = [\n    \"3\",\n    \"zz-future\",\n]\nfuture = 1\n");
    EXPECT_EQ(call("list_plugins").body.find("zz-future"), std::string::npos);
}

}  // namespace newer_keys
