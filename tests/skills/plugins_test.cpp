// Plugin catalogue, installed state and the plugin centre commands.
#include <gtest/gtest.h>

#include <thread>

#include "skills/skills.hpp"
#include "support/ipc.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using app::Json;

fs::path store() { return testing_rig::vexalo_root() / "settings" / "plugins.toml"; }

// Goes through the list_plugins command, not the state file, so it sees what a client would see.
// The ids keep the order of the reply.
std::vector<std::string> listed_installed() {
    auto r = testing_rig::call("list_plugins");
    std::vector<std::string> out;
    for (const auto& item : r.data())
        if (item["installed"]) out.push_back(item["id"]);
    return out;
}

}  // namespace

TEST(Plugins, CatalogueAndListing) {
    const auto& catalogue = skills::plugin_catalog();
    // An ASSERT, because front() and back() below need a catalogue that is not empty.
    ASSERT_EQ(catalogue.size(), 26u);
    EXPECT_EQ(catalogue.front().id, "2");
    EXPECT_EQ(catalogue.back().id, "30");
    for (const auto& item : catalogue) {
        EXPECT_EQ(item.tags.size(), 4u) << item.id;
        auto doc = skills::skill_document(item.skill_name);
        ASSERT_TRUE(doc) << item.skill_name;
        // The document's header has to repeat the catalogue entry byte for byte, including quoting
        // and line order. Changing a description, version or icon in one place only fails here.
        std::string front = "---\nname: " + item.skill_name + "\ndescription: " + item.description + "\nmetadata:\n  plugin_id: \"" +
                            item.id + "\"\n  display_name: \"" + item.name + "\"\n  category: \"" + item.category +
                            "\"\n  icon_key: \"" + item.icon_key + "\"\n  version: \"" + item.version + "\"\n  author: \"" +
                            item.author + "\"\n---\n";
        EXPECT_TRUE(doc->starts_with(front)) << item.skill_name;
        EXPECT_TRUE(doc->ends_with("\n"));
    }
    auto r = testing_rig::call("list_plugins");
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.data().size(), 26u);
    std::vector<std::string> keys;
    for (auto it = r.reply["data"][0].begin(); it != r.reply["data"][0].end(); ++it) keys.push_back(it.key());
    // Sorted so that this check covers which keys exist, not their order; the search in the raw
    // body below covers the order of the leading ones.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"author", "category", "description", "icon_key", "id", "installed", "name", "tags", "version"}));
    EXPECT_NE(r.body.find(R"({"id":"2","name":"文档处理器","description":)"), std::string::npos);
    // With no state file every plugin counts as installed, and listing must not create the file.
    EXPECT_EQ(listed_installed().size(), 26u);
    EXPECT_FALSE(fs::exists(store()));
    EXPECT_EQ(testing_rig::call("list_plugins").body, r.body);
}

TEST(Plugins, InstallAndUninstall) {
    // The first change writes the state file. Since all 26 were installed by default, removing one
    // has to record the other 25.
    EXPECT_EQ(testing_rig::call("uninstall_plugin_cmd", {{"pluginId", "2"}}).body, R"({"ok":true,"data":null,"error":null})");
    std::string expected = "installed = [\n";
    // The ids are stored in text order, not by number: "29" comes before "3", and "30" before "4".
    for (const char* id : {"10", "12", "13", "14", "15", "16", "17", "18", "19", "20", "21", "22", "23", "24", "25", "26", "27",
                           "28", "29", "3", "30", "4", "6", "8", "9"})
        expected += std::string("    \"") + id + "\",\n";
    expected += "]\n";
    EXPECT_EQ(testing_rig::read_file(store()), expected);
    // Blanks around an id are trimmed, so this restores plugin 2 and the count returns to 26.
    EXPECT_TRUE(testing_rig::call("install_plugin_cmd", {{"pluginId", " 2 "}}).ok());
    EXPECT_EQ(listed_installed().size(), 26u);
    EXPECT_EQ(testing_rig::call("install_plugin_cmd", {{"pluginId", "1"}}).error(), "安装插件失败: 插件不存在: 1");
    EXPECT_EQ(testing_rig::call("install_plugin_cmd", {{"pluginId", ""}}).error(), "安装插件失败: 插件 ID 不能为空");
    // The explicit length keeps the zero byte in the string. Built from the bare literal, it would
    // end at "2" and name a valid plugin.
    EXPECT_EQ(testing_rig::call("uninstall_plugin_cmd", {{"pluginId", std::string("2\0", 2)}}).error(),
              "卸载插件失败: 插件 ID 不能包含空字符（U+0000）");

    // A hand-edited list: " 2 " and "2" are the same plugin, and "99" is not in the catalogue, so
    // two ids are left.
    testing_rig::write_file(store(), "installed = [\" 2 \", \"2\", \"99\", \"10\"]\n");
    EXPECT_EQ(listed_installed(), (std::vector<std::string>{"2", "10"}));
    // An empty file is not the same as a missing one: it means nothing is installed.
    testing_rig::write_file(store(), "");
    EXPECT_TRUE(listed_installed().empty());
    EXPECT_EQ(skills::load_cached_plugin_state()->prompt_section,
              "可用技能（Agent Skills 标准）:\n（当前无已安装技能，可在插件中心安装后使用）\n需要详细说明时先调用 list_skills，再用 load_skill 加载具体技能。系统会在下一轮自动清理该技能全文，避免上下文膨胀；若仍需原文请再次调用。");
}

TEST(Plugins, BrokenStateFileIsBackedUpOnce) {
    testing_rig::write_file(store(), "installed = [");
    // Capturing starts before the first listing because that call prints the warning. The second
    // listing must add neither another warning nor another backup.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(listed_installed().empty());
    EXPECT_TRUE(listed_installed().empty());
    std::string err = testing::internal::GetCapturedStderr();
    std::size_t first = err.find("插件状态文件已损坏，已回退为空状态: " + store().string() + " (");
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find("插件状态文件已损坏", first + 1), std::string::npos);
    int backups = 0;
    for (const auto& e : fs::directory_iterator(store().parent_path())) {
        std::string name = e.path().filename().string();
        if (name.starts_with("plugins.toml.corrupt.") && name.ends_with(".bak")) {
            ++backups;
            // The backup holds the broken text unchanged, so its content can still be recovered by
            // hand.
            EXPECT_EQ(testing_rig::read_file(e.path()), "installed = [");
        }
    }
    EXPECT_EQ(backups, 1);
    EXPECT_TRUE(testing_rig::call("install_plugin_cmd", {{"pluginId", "29"}}).ok());
    // The install builds on the empty fallback state, not on the all-installed default, so 29
    // stands alone.
    EXPECT_EQ(listed_installed(), std::vector<std::string>{"29"});

    // The byte 0xff cannot occur in UTF-8. Unlike the unfinished array above, this makes the
    // listing fail with an error instead of falling back to an empty state.
    testing_rig::write_file(store(), "installed = [\"\xff\"]\n");
    auto r = testing_rig::call("list_plugins");
    EXPECT_TRUE(r.error().starts_with("加载插件列表失败: ")) << r.body;
}

TEST(Plugins, PromptSectionAndLookup) {
    EXPECT_EQ(skills::available_skills_prompt_section_for_ids({"2", "29"}),
              "可用技能（Agent Skills 标准）:\n- 文档处理器 (document-processor)：Word、PDF、Markdown\n- 本地文件工坊 (local-file-ops)：文件整理、授权目录、批量操作\n需要详细说明时先调用 list_skills，再用 load_skill 加载具体技能。系统会在下一轮自动清理该技能全文，避免上下文膨胀；若仍需原文请再次调用。");
    // A skill is found by id, by skill name regardless of case, or by display name.
    for (const char* key : {"2", "Document-Processor", "文档处理器"}) {
        auto s = skills::load_installed_skill(key);
        ASSERT_TRUE(s.ok()) << key;
        EXPECT_EQ(s->item->id, "2");
    }
    EXPECT_EQ(skills::load_installed_skill("vs code 工作区编排")->item->id, "22");
    auto body = skills::load_installed_skill("local-file-ops");
    // The loaded body starts after the header block and has its final line break removed, although
    // the full document ends with one.
    EXPECT_TRUE(body->body.starts_with("# 目标"));
    EXPECT_FALSE(body->body.ends_with("\n"));
    EXPECT_TRUE(skills::load_installed_skill("xcode-build-simulator")->body.starts_with("# 目标"));
}

TEST(Plugins, ConcurrentInstallsBothLand) {
    // Both plugins are removed first, so that each install has something to add. If the two
    // changes read the same old list and wrote it back in turn, one id would be lost even though
    // both calls succeed.
    ASSERT_TRUE(testing_rig::call("uninstall_plugin_cmd", {{"pluginId", "2"}}).ok());
    ASSERT_TRUE(testing_rig::call("uninstall_plugin_cmd", {{"pluginId", "3"}}).ok());
    std::thread a([] { EXPECT_TRUE(testing_rig::call("install_plugin_cmd", {{"pluginId", "2"}}).ok()); });
    std::thread b([] { EXPECT_TRUE(testing_rig::call("install_plugin_cmd", {{"pluginId", "3"}}).ok()); });
    a.join();
    b.join();
    std::string text = testing_rig::read_file(store());
    // The quotes are part of the search; a bare 2 would also be found inside "12" or "20".
    EXPECT_NE(text.find("\"2\""), std::string::npos);
    EXPECT_NE(text.find("\"3\""), std::string::npos);
}
