// Every command the page can send, walked through the real command table: the row is there, runs
// sync or async as listed, reads the listed keys in order with their types, answers a call made of
// minimal values with an envelope, and rejects a call that lacks a required key by naming it.
// The list lives in command_rows.tsv beside this file.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "program/command_table.hpp"
#include "support/ipc.hpp"

using app::Json;
using testing_rig::call;

namespace {

struct ListedArg {
    std::string key;
    std::string type;  // text, u32, bool, list, record, channel, app
    bool optional = false;
};

struct ListedRow {
    std::string name;
    bool async = false;
    std::vector<ListedArg> args;
};

std::vector<ListedRow> listed_rows() {
    std::ifstream in(std::string(VEXALO_SOURCE_DIR) + "/tests/app/command_rows.tsv");
    std::vector<ListedRow> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        ListedRow row;
        std::string runs, args;
        std::getline(fields, row.name, '\t');
        std::getline(fields, runs, '\t');
        std::getline(fields, args);
        row.async = runs == "async";
        std::istringstream words(args);
        std::string word;
        while (words >> word) {
            ListedArg a;
            auto colon = word.find(':');
            a.key = word.substr(0, colon);
            a.type = word.substr(colon + 1);
            if (!a.type.empty() && a.type.back() == '?') {
                a.optional = true;
                a.type.pop_back();
            }
            row.args.push_back(a);
        }
        rows.push_back(row);
    }
    return rows;
}

std::string type_of(const app::ArgSpec& spec) {
    switch (spec.type) {
        case app::ArgType::Text: return "text";
        case app::ArgType::Bool: return "bool";
        case app::ArgType::U32: return "u32";
        case app::ArgType::TextList: return "list";
        case app::ArgType::Record: return "record";
        case app::ArgType::Json: return "record";
        case app::ArgType::AppHandle: return "app";
        case app::ArgType::Channel: return "channel";
    }
    return "?";
}

// Calls that would leave the test's own process: the full reset restarts the program, the openers
// start desktop programs. Their rows are still checked; they are not called.
bool is_not_called(const std::string& name) {
    return name == "reset_all_config_cmd" || name.rfind("open_", 0) == 0;
}

Json minimal_value(const ListedArg& a) {
    if (a.type == "text") return "";
    if (a.type == "u32") return 0;
    if (a.type == "bool") return false;
    if (a.type == "list") return Json::array();
    if (a.type == "channel") return Json{{"__channel", 1}};
    return Json::object();
}

TEST(CommandRows, EveryListedCommandIsRoutedWithItsFlagAndKeys) {
    const auto rows = listed_rows();
    ASSERT_EQ(rows.size(), 140u);
    const auto& table = program::command_table();
    for (const auto& listed : rows) {
        const app::CommandRow* row = table.find(listed.name);
        ASSERT_NE(row, nullptr) << "missing: " << listed.name;
        EXPECT_EQ(row->runs == app::Runs::Async, listed.async) << listed.name;
        std::vector<std::string> want, got;
        for (const auto& a : listed.args) want.push_back(a.key + ":" + a.type + (a.optional ? "?" : ""));
        for (const auto& s : row->args) got.push_back(s.key + ":" + type_of(s) + (s.optional ? "?" : ""));
        EXPECT_EQ(got, want) << listed.name;
    }
}

TEST(CommandRows, MinimalCallsAnswerAndMissingKeysAreNamed) {
    // Every platform and vendor the commands could reach points at a closed loopback port.
    for (const char* var :
         {"VEXALO_FEISHU_OPEN_BASE_URL", "VEXALO_DINGTALK_OPEN_BASE_URL", "VEXALO_OPENROUTER_BASE_URL",
          "VEXALO_TAVILY_BASE_URL", "VEXALO_JINA_BASE_URL", "VEXALO_DDG_HTML_BASE_URL", "VEXALO_DDG_LITE_BASE_URL",
          "VEXALO_ALIYUN_TOKEN_BASE_URL", "VEXALO_ALIYUN_TTS_BASE_URL", "VEXALO_TENCENT_TTS_BASE_URL",
          "VEXALO_XFYUN_TTS_BASE_URL", "VEXALO_HUAWEI_SIS_BASE_URL", "VEXALO_VOLCENGINE_TTS_BASE_URL",
          "VEXALO_BAIDU_OAUTH_BASE_URL", "VEXALO_BAIDU_TTS_BASE_URL"})
        setenv(var, "http://127.0.0.1:9", 1);
    for (const auto& listed : listed_rows()) {
        if (is_not_called(listed.name)) continue;
        Json args = Json::object();
        for (const auto& a : listed.args)
            if (a.type != "app") args[a.key] = minimal_value(a);
        auto r = call(listed.name, args, std::chrono::seconds(30));
        EXPECT_NE(r.body, app::not_found_text(listed.name)) << listed.name;
        // The template and schema lists answer their bare value, by design.
        const bool bare = listed.name == "list_asr_provider_templates_cmd" || listed.name == "get_asr_provider_schema_cmd";
        if (r.resolved && !bare) {
            EXPECT_TRUE(r.reply.is_object() && r.reply.contains("ok") && r.reply.contains("data") &&
                        r.reply.contains("error"))
                << listed.name << ": " << r.body;
        }
        // A request record of minimal values may itself be refused first; the missing-key check is for
        // rows whose keys are all plain values.
        const bool has_record = std::any_of(listed.args.begin(), listed.args.end(),
                                            [](const ListedArg& a) { return a.type == "record"; });
        for (const auto& a : listed.args) {
            if (has_record) break;
            if (a.optional || a.type == "app" || a.type == "record") continue;
            Json without = args;
            without.erase(a.key);
            auto missing = call(listed.name, without, std::chrono::seconds(30));
            EXPECT_FALSE(missing.resolved) << listed.name << " without " << a.key;
            EXPECT_NE(missing.body.find(a.key), std::string::npos) << listed.name << ": " << missing.body;
            break;  // the first required key is enough to show the reader names what is missing
        }
    }
}

}  // namespace
