// vexalo-heavy-home: builds the home of a year's heavy use under $HOME, in the program's own formats
// and through its own writers, for the heavy rows of the figure table (bench/heavy_figures.mjs):
//   10,000 sessions of one exchange each (the session store's writer, as a finished turn stores it),
//   one session of 100 MB (2,000 exchanges with long Markdown answers, the same writer),
//   1,000,000 usage events (1,000 through the statistics store's writer, the rest copies of those
//   rows in the same table with their own ids and times, spread over the year before now),
//   2,000 memory entries, 200 scheduled tasks and 50 characters (through the command table, as the
//   page creates them).
//   HOME=DIR vexalo-heavy-home [SCALE]    SCALE (default 1) divides every count, for a quick look
// At the end it reads the home back through the command table and prints one line
// "heavy-home {json}" with what it holds; it fails when a count falls short. It writes nothing
// outside $HOME and sends nothing anywhere.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "app/dispatch.hpp"
#include "program/command_table.hpp"
#include "session/session.hpp"
#include "stats/stat.hpp"
#include "util/sqlite.hpp"
#include "util/time_format.hpp"

namespace fs = std::filesystem;

namespace {

int g_scale = 1;
long count(long n) { return std::max(1L, n / g_scale); }

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "vexalo-heavy-home: %s\n", what.c_str());
    std::exit(1);
}

nlohmann::json call(const std::string& name, const nlohmann::json& args) {
    std::string body;
    app::dispatch(program::command_table(), {name, args, false, [&](app::Answer a) { body = std::move(a.body); }});
    auto reply = nlohmann::json::parse(body, nullptr, false);
    if (!reply.is_object() || reply.value("ok", false) != true) fail(name + ": " + body.substr(0, 400));
    return reply["data"];
}

// A text of about `bytes` bytes: Markdown of the kind long answers hold (headings, paragraphs, a
// list, a code block and a table), varied by `seed` so no two are the same.
std::string answer_text(long seed, std::size_t bytes) {
    std::string out;
    for (long part = 0; out.size() < bytes; ++part) {
        out += "## 第 " + std::to_string(part + 1) + " 节（" + std::to_string(seed) + "）\n\n";
        out += "这一段说明了处理步骤和需要注意的地方，包括输入的检查、输出的格式以及出错时的处理方式。";
        out += "第 " + std::to_string(seed * 7 + part) + " 号样本的结果与预期一致。\n\n";
        out += "- 读取配置文件并校验字段\n- 按顺序执行每一步并记录耗时\n- 汇总结果写入报告\n\n";
        out += "```python\nfor i in range(" + std::to_string(part + 3) + "):\n    print(i * " +
               std::to_string(seed % 97) + ")\n```\n\n";
        out += "| 项目 | 数值 | 说明 |\n|---|---|---|\n";
        for (int r = 0; r < 4; ++r)
            out += "| 指标 " + std::to_string(r) + " | " + std::to_string((seed + r) % 1000) + " | 正常 |\n";
        out += "\n";
    }
    return out;
}

void record(const std::string& id, const std::string& question, std::string answer) {
    session::Exchange ex;
    ex.session_id = id;
    ex.user_text = question;
    ex.assistant_text = std::move(answer);
    if (auto r = session::record_exchange(ex, session::Completion::MarkDone); !r) fail("record_exchange " + id + ": " + r.error());
}

void make_sessions() {
    const long n = count(10000);
    for (long i = 0; i < n; ++i) {
        char id[32];
        std::snprintf(id, sizeof id, "heavy-%05ld", i);
        record(id, "第 " + std::to_string(i) + " 个问题：请帮我整理一下本周的工作记录并给出建议",
               answer_text(i, 600 + (i % 7) * 300));
    }
}

// One session of about 100 MB: 2,000 exchanges of 50 KB answers.
void make_big_session() {
    const long n = count(2000);
    for (long i = 0; i < n; ++i)
        record("heavy-big", "长会话的第 " + std::to_string(i) + " 个问题，请详细回答", answer_text(100000 + i, 50 * 1024));
}

void make_usage() {
    const long seeds = count(1000);
    const long copies = 1000;
    const auto now = std::chrono::system_clock::now();
    const long total = seeds * copies;
    // Event k (0 is the newest) lies k/total of a year before now.
    auto at = [&](long k) { return util::time_format::rfc3339_utc(now - std::chrono::seconds(31536000L * k / total)); };
    for (long s = 0; s < seeds; ++s) {
        stats::UsageEventInput e;
        e.created_at = at(s * copies);
        e.source = s % 10 == 0 ? "remote_chat" : "chat";
        e.status = s % 50 == 0 ? "error" : "success";
        e.session_id = "heavy-" + std::to_string(s % 10000);
        e.request_id = "req-" + std::to_string(s);
        e.mode = s % 3 ? "agent" : "chat";
        e.provider_name = "provider-" + std::to_string(s % 7);
        e.protocol = "openai";
        e.model_id = "model-" + std::to_string(s % 23);
        e.base_url = "http://127.0.0.1:9/v1";
        e.prompt_tokens = 1000 + s % 5000;
        e.completion_tokens = 200 + s % 900;
        e.user_chars = 100 + s % 400;
        e.assistant_chars = 300 + s % 2000;
        if (e.status == "error") e.error_message = "请求超时";
        if (auto r = stats::record_usage_event(e); !r) fail("record_usage_event: " + r.error());
    }
    // The copies: each seed row again under its own event id and time, in one transaction.
    auto copied = stats::with_conn([&](util::sqlite::Connection& conn) -> util::Status {
        const char* columns =
            "source, status, session_id, request_id, mode, requested_role, effective_role, provider_name, protocol, "
            "model_id, base_url, prompt_tokens, completion_tokens, total_tokens, prompt_price_per_million, "
            "completion_price_per_million, currency, prompt_cost, completion_cost, total_cost, source_name, "
            "source_label, source_platform, source_chat_id, source_message_id, source_event_id, user_chars, "
            "assistant_chars, attachments_count, error_message, metadata_json";
        VX_TRY(conn.exec("BEGIN"));
        auto stmt = VX_TRY(conn.prepare(std::string("INSERT INTO usage_events (event_id, created_at, ") + columns +
                                        ") SELECT event_id || '-' || ?1, ?2, " + columns +
                                        " FROM usage_events WHERE id = ?3"));
        for (long s = 0; s < seeds; ++s) {
            for (long c = 1; c < copies; ++c) {
                VX_TRY(stmt.bind_int64(1, c));
                VX_TRY(stmt.bind_text(2, at(s * copies + c)));
                VX_TRY(stmt.bind_int64(3, s + 1));
                VX_TRY(stmt.run());
                stmt.reset();
            }
        }
        return conn.exec("COMMIT");
    });
    if (!copied) fail("copying usage events: " + copied.error());
}

void make_memory() {
    const long n = count(2000);
    const char* topics[] = {"项目", "习惯", "偏好", "联系人", "工具", "日程", "写作风格", "代码规范"};
    for (long i = 0; i < n; ++i) {
        const std::string topic = topics[i % 8];
        call("create_memory_entry_cmd",
             {{"req",
               {{"title", topic + "记录 " + std::to_string(i)},
                {"content", "用户在第 " + std::to_string(i) + " 次对话中提到：" + topic + "方面希望" +
                                std::to_string(i * 37 % 1000) + "号方案优先，并且每周" +
                                std::to_string(i % 7 + 1) + "回顾一次。编号 " + std::to_string(i * 7919)},
                {"tags", {topic, "t" + std::to_string(i % 50)}}}}});
    }
}

void make_tasks() {
    const long n = count(200);
    for (long i = 0; i < n; ++i) {
        // Spread over the year on days of January to November, so that none falls due while the
        // figures run in December.
        char cron[64];
        std::snprintf(cron, sizeof cron, "0 %ld %ld %ld %ld *", i % 60, 6 + i % 14, 1 + i % 28, 1 + i % 11);
        call("create_scheduled_task_cmd",
             {{"req",
               {{"title", "定时任务 " + std::to_string(i)},
                {"cron", cron},
                {"prompt", "请整理第 " + std::to_string(i) + " 号报告并总结要点"},
                {"mode", "chat"},
                {"enabled", i % 4 != 0}}}});
    }
}

void make_characters() {
    const long n = count(50);
    for (long i = 0; i < n; ++i) {
        call("create_character_cmd", {{"req",
                                       {{"name", "角色" + std::to_string(i)},
                                        {"description", "第 " + std::to_string(i) + " 个角色"},
                                        {"system_prompt", "你是第 " + std::to_string(i) + " 号助手，回答简洁。"}}}});
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) g_scale = std::max(1, std::atoi(argv[1]));
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') fail("HOME is not set");
    auto step = [](const char* name, void (*work)()) {
        const auto t = std::chrono::steady_clock::now();
        work();
        std::fprintf(stderr, "%s: %.1f s\n", name,
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
    };
    step("characters", make_characters);
    step("scheduled tasks", make_tasks);
    step("memory entries", make_memory);
    step("usage events", make_usage);
    step("sessions", make_sessions);
    step("the big session", make_big_session);

    // Read back through the command table: what the home holds, as the program sees it.
    session::clear_all_caches();
    nlohmann::json seen;
    seen["characters"] = call("list_characters_cmd", nlohmann::json::object()).size();
    seen["scheduled_tasks"] = call("list_scheduled_tasks_cmd", nlohmann::json::object()).size();
    std::int64_t events = 0, memories = 0;
    auto counted = stats::with_conn([&](util::sqlite::Connection& conn) -> util::Status {
        auto a = VX_TRY(conn.prepare("SELECT (SELECT COUNT(*) FROM usage_events), (SELECT COUNT(*) FROM memory_entries)"));
        if (!VX_TRY(a.step())) return util::err("no row");
        events = a.column_int64(0);
        memories = a.column_int64(1);
        return {};
    });
    if (!counted) fail("counting: " + counted.error());
    seen["usage_events"] = events;
    seen["memory_entries"] = memories;
    const fs::path big = session::session_dir("heavy-big") / "messages.jsonl";
    seen["big_session_bytes"] = fs::file_size(big);
    std::size_t sessions = 0;
    for (const auto& e : fs::directory_iterator(session::sessions_root()))
        if (e.is_directory() && fs::exists(e.path() / "state.json")) ++sessions;
    seen["sessions"] = sessions;
    std::printf("heavy-home %s\n", seen.dump().c_str());
    if (seen["characters"].get<long>() < count(50) || seen["scheduled_tasks"].get<long>() < count(200) ||
        events < count(1000) * 1000 || memories < count(2000) || static_cast<long>(sessions) < count(10000) + 1)
        fail("the home holds less than it should: " + seen.dump());
    stats::close_stat_store_at_exit();
    return 0;
}
