// compress_session_context through the real table against the loopback provider: the checks before
// the model call, the exact request, the stored record and its totals, the endpoint choice, model
// failures, and the transcript cut.
#include "../session/fixture.hpp"
#include "commands/context_cmd.hpp"
#include "config/stores.hpp"
#include "engine/summaries.hpp"
#include "fakes/provider_fake.hpp"
#include "util/text.hpp"

using app::Json;
using config::types::ApiProtocol;
using session_test::SessionTest;
using testing_rig::call;
namespace oa = fakes::openai_sse;
namespace an = fakes::anthropic_sse;

namespace {

const char* const kSystemPrompt =
    "你是一个对话摘要助手。请将以下对话历史压缩为一段简洁但信息完整的摘要，保留所有关键信息、决策、代码修改、"
    "文件路径和上下文。摘要应该让后续对话能够无缝继续。用中文回复。不要遗漏重要的技术细节。";
const std::string kUserPrefix = "请摘要以下对话历史：\n\n";

std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

Json line(const std::string& role, Json content) {
    return Json{{"role", role}, {"content", std::move(content)}};
}

// n lines alternating user and assistant, starting with a user line whose content is `first`.
std::vector<Json> conversation(std::size_t n, const std::string& first = "m0") {
    std::vector<Json> out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(line(i % 2 == 0 ? "user" : "assistant", i == 0 ? first : "m" + std::to_string(i)));
    return out;
}

fakes::Response openai_stream(const std::string& text) {
    return fakes::sse_split(oa::text(text) + oa::kDone);
}

Json compress(const Json& req) {
    auto r = call("compress_session_context", {{"req", req}});
    EXPECT_TRUE(r.resolved) << r.body;
    return r.reply;
}

class CompressionTest : public SessionTest {
  protected:
    void log(const std::string& id, const std::vector<Json>& lines) {
        std::string text;
        for (const Json& l : lines) text += l.dump() + "\n";
        write(id, "messages.jsonl", text);
    }
    // A provider serving m1 at `url`, bound to `role`; its id.
    static std::string bind(const std::string& name, const std::string& url, const std::string& role,
                            ApiProtocol protocol = ApiProtocol::OpenAI, const std::string& model = "m1") {
        auto id = config::settings::add_provider(name, "k-" + name, protocol, url,
                                                 {config::types::ModelEntry{"m1"}}, {});
        EXPECT_TRUE(id.ok()) << id.error();
        EXPECT_TRUE(config::settings::switch_role(role, *id, protocol, model).ok());
        return *id;
    }
    static std::string user_text(const fakes::RecordedRequest& r) {
        return Json::parse(r.body)["messages"][1]["content"];
    }
};

TEST_F(CompressionTest, ChecksBeforeTheModelCall) {
    fakes::ProviderFake fake;
    fake.answer(openai_stream("摘要"));
    bind("fake", fake.base_url(), "fast");
    write("empty", "state.json", "{}");
    log("six", conversation(6));
    EXPECT_EQ(compress({{"session_id", "  "}}).dump(),
              R"({"data":null,"error":"session_id 不能为空","ok":false})");
    EXPECT_EQ(compress({{"session_id", "x"}})["error"], "会话未找到: x");
    EXPECT_EQ(compress({{"session_id", "a/b"}})["error"], "会话未找到: a/b");
    EXPECT_EQ(compress({{"session_id", "empty"}})["error"], "会话没有消息，无需压缩");
    EXPECT_EQ(compress({{"session_id", " six "}})["error"], "消息数量不足，无需压缩");
    EXPECT_EQ(fake.requests().size(), 0u);
    EXPECT_FALSE(state("empty").contains("context_compression"));
}

// Two messages are kept per pair; pairs are held to 1..20, "system" lines do not count toward the
// kept messages but are summarised with their role as the label.
TEST_F(CompressionTest, KeptMessagesAndTheSplit) {
    fakes::ProviderFake fake;
    fake.answer(openai_stream("摘要"));
    bind("fake", fake.base_url(), "fast");
    struct Case {
        std::size_t messages;
        Json pairs;  // null: absent
        const char* error;
    } cases[] = {
        {2, 0, "消息数量不足，无需压缩"},
        {3, 0, nullptr},
        {6, nullptr, "消息数量不足，无需压缩"},
        {7, nullptr, nullptr},
        {40, 25, "消息数量不足，无需压缩"},
        {41, 20, nullptr},
        {41, 25, nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string id = "k" + std::to_string(n++);
        log(id, conversation(c.messages, "first"));
        Json req = {{"session_id", id}};
        if (!c.pairs.is_null()) req["keep_recent_pairs"] = c.pairs;
        Json reply = compress(req);
        std::string where = std::to_string(c.messages) + " messages, pairs " + c.pairs.dump();
        if (c.error) {
            EXPECT_EQ(reply["error"], c.error) << where;
        } else {
            EXPECT_EQ(reply["data"]["compressed_up_to_message_index"], 1) << where << reply;
            EXPECT_EQ(user_text(fake.requests().back()), kUserPrefix + "[用户]: first\n") << where;
        }
    }

    log("sys", {line("system", "rules"), line("user", "a"), line("system", "later"), line("assistant", "b"),
                line("user", "c")});
    Json reply = compress({{"session_id", "sys"}, {"keep_recent_pairs", 0}});
    EXPECT_EQ(reply["data"]["compressed_up_to_message_index"], 3) << reply;
    EXPECT_EQ(user_text(fake.requests().back()),
              kUserPrefix + "[system]: rules\n[用户]: a\n[system]: later\n");
}

TEST_F(CompressionTest, FirstCompressionRequestAnswerAndRecord) {
    fakes::ProviderFake fake;
    fake.answer(openai_stream("摘要"));
    bind("fake", fake.base_url(), "fast");
    auto lines = conversation(7, "甲");
    lines[1]["usage_prompt_tokens"] = 10;
    lines[1]["usage_completion_tokens"] = "12";
    lines[3]["usage_prompt_tokens"] = 4;
    lines[3]["usage_completion_tokens"] = 2;
    log("s", lines);
    write("s", "state.json", R"({"title":"t","message_count":7})");

    auto before = call("get_session_context_info", {{"sessionId", "s"}}).data();
    EXPECT_EQ(before["has_compression"], false);
    EXPECT_EQ(before["total_prompt_tokens"], 14);
    EXPECT_EQ(before["total_completion_tokens"], 2);

    auto r = call("compress_session_context", {{"req", {{"session_id", "s"}}}});
    EXPECT_EQ(r.body,
              R"({"ok":true,"data":{"success":true,"summary":"摘要","compressed_up_to_message_index":1,)"
              R"("total_prompt_tokens":0,"total_completion_tokens":0},"error":null})");
    Json body = Json::parse(fake.only_request().body);
    EXPECT_EQ(body["stream"], true);
    EXPECT_EQ(body["model"], "m1");
    EXPECT_FALSE(body.contains("tools"));
    EXPECT_EQ(body["messages"], (Json{{{"role", "system"}, {"content", kSystemPrompt}},
                                      {{"role", "user"}, {"content", kUserPrefix + "[用户]: 甲\n"}}}));

    Json stored = state("s")["context_compression"];
    EXPECT_EQ(stored["summary"], "摘要");
    EXPECT_EQ(stored["compressed_up_to_message_index"], 1);
    EXPECT_EQ(stored["total_compressed_prompt_tokens"], 0);
    EXPECT_EQ(stored["total_compressed_completion_tokens"], 0);
    std::string at = stored["compressed_at"];
    EXPECT_TRUE(at.size() > 6 && at.substr(at.size() - 6) == "+00:00") << at;
    EXPECT_EQ(state("s")["title"], "t");

    EXPECT_EQ(compress({{"session_id", "s"}})["error"], "没有新的消息需要压缩");
    EXPECT_EQ(fake.requests().size(), 1u);

    auto after = call("get_session_context_info", {{"sessionId", "s"}}).data();
    EXPECT_EQ(after["has_compression"], true);
    EXPECT_EQ(after["compressed_up_to_message_index"], 1);
    EXPECT_EQ(after["total_prompt_tokens"], 14);
    EXPECT_EQ(after["total_completion_tokens"], 2);
}

// A second compression summarises the earlier summary with the messages since, adds their usage to
// the stored totals, and keeps the model's answer as it came.
TEST_F(CompressionTest, LaterCompressionExtendsTheEarlierOne) {
    fakes::ProviderFake fake;
    fake.answer(openai_stream("  新摘要\n"));
    bind("fake", fake.base_url(), "fast");
    std::vector<Json> lines = {
        line("user", "old0"),
        line("assistant", "old1"),
        line("user", nullptr),
        line("assistant", ""),
        line("tool", Json{{"b", 1}, {"a", "x"}}),
        line("assistant", repeat("长", 1000)),
        line("planner", "p"),
    };
    // Positions 0 and 1 lie before the stored position: their usage is in the stored totals already.
    Json usage[] = {1000, 1000, 7, 2.5, -3, "9", 40};
    for (std::size_t i = 0; i < 7; ++i) lines[i]["usage_prompt_tokens"] = usage[i];
    lines[4]["usage_completion_tokens"] = 3;
    lines[5]["usage_completion_tokens"] = true;
    lines[6]["usage_completion_tokens"] = Json::array();
    for (const Json& l : conversation(2)) lines.push_back(l);
    log("s", lines);
    write("s", "state.json",
          R"({"context_compression":{"summary":"旧摘要","compressed_up_to_message_index":2,)"
          R"("compressed_at":"2025-01-01T00:00:00+00:00","total_compressed_prompt_tokens":5}})");

    Json reply = compress({{"session_id", "s"}, {"keep_recent_pairs", 1}});
    EXPECT_EQ(reply["data"], (app::Json{{"success", true},
                                        {"summary", "  新摘要\n"},
                                        {"compressed_up_to_message_index", 7},
                                        {"total_prompt_tokens", 5 + 7 + 40},
                                        {"total_completion_tokens", 3}}))
        << reply;
    EXPECT_EQ(user_text(fake.only_request()),
              kUserPrefix + "[之前的压缩摘要]:\n旧摘要\n\n[后续新对话]:\n[用户]: null\n" +
                  R"([工具结果]: {"a":"x","b":1})" + "\n[助手]: " + repeat("长", 800) + "\n[planner]: p\n");
    EXPECT_EQ(state("s")["context_compression"]["summary"], "  新摘要\n");
    EXPECT_EQ(state("s")["context_compression"]["total_compressed_completion_tokens"], 3);
    EXPECT_EQ(compress({{"session_id", "s"}, {"keep_recent_pairs", 1}})["error"], "没有新的消息需要压缩");

    // A stored position beyond the end of the log has nothing new either.
    write(
        "s", "state.json",
        R"({"context_compression":{"summary":"x","compressed_up_to_message_index":50,"compressed_at":"t"}})");
    EXPECT_EQ(compress({{"session_id", "s"}})["error"], "没有新的消息需要压缩");
    EXPECT_EQ(fake.requests().size(), 1u);
}

// The transcript is cut to 12000 characters, the earlier summary first, so the newest lines go. Only
// the messages whose whole line reached the model are recorded as summarised; the rest stay live.
TEST_F(CompressionTest, TranscriptCutRecordsOnlyWhatTheModelSaw) {
    fakes::ProviderFake fake;
    fake.answer(openai_stream("摘要"));
    bind("fake", fake.base_url(), "fast");
    // Header: 11 + summary + 11 characters; lines "[用户]: 一\n" and "[助手]: 二\n" are 8 each, so
    // the cut falls three characters into the third line.
    std::string summary = repeat("旧", 12000 - 22 - 16 - 3);
    std::vector<Json> lines = {line("user", "一"), line("assistant", "二"), line("user", "三三三三"),
                               line("assistant", "四")};
    lines[1]["usage_prompt_tokens"] = 6;
    lines[2]["usage_prompt_tokens"] = 100;  // cut short: not summarised
    lines[3]["usage_completion_tokens"] = 100;
    for (const Json& l : conversation(6)) lines.push_back(l);
    log("s", lines);
    Json old = {{"summary", summary},
                {"compressed_up_to_message_index", 0},
                {"compressed_at", "2025-01-01T00:00:00+00:00"},
                {"total_compressed_prompt_tokens", 1}};
    write("s", "state.json", Json{{"context_compression", old}}.dump());

    Json reply = compress({{"session_id", "s"}});
    EXPECT_EQ(reply["data"]["compressed_up_to_message_index"], 2) << reply;
    EXPECT_EQ(reply["data"]["total_prompt_tokens"], 7);
    EXPECT_EQ(reply["data"]["total_completion_tokens"], 0);
    EXPECT_EQ(state("s")["context_compression"]["compressed_up_to_message_index"], 2);
    EXPECT_EQ(user_text(fake.only_request()), kUserPrefix + "[之前的压缩摘要]:\n" + summary +
                                                  "\n\n[后续新对话]:\n[用户]: 一\n[助手]: 二\n[用户");

    // Without a cut every message before the split counts; a header over the limit covers none.
    auto msgs = session::read_session_messages("s");
    session::ContextCompression huge{repeat("x", 12500), 0, "t", std::nullopt, std::nullopt};
    auto none = engine::build_compression_transcript(msgs, 0, 4, &huge);
    EXPECT_EQ(none.covered_end, 0u);
    EXPECT_EQ(util::count_code_points(none.text), 12000u);
    EXPECT_EQ(engine::build_compression_transcript(msgs, 1, 4, nullptr).covered_end, 4u);
}

TEST_F(CompressionTest, EndpointIsFastThenGeneral) {
    fakes::ProviderFake fast, general;
    fast.answer(openai_stream("快"));
    general.answer(openai_stream("通"));
    log("s", conversation(7));

    // Neither role usable: the fast provider exists but its bound model does not.
    bind("fast", fast.base_url(), "fast", ApiProtocol::OpenAI, "gone");
    EXPECT_EQ(compress({{"session_id", "s"}})["error"], "未配置可用模型，无法执行压缩");
    EXPECT_EQ(fast.requests().size(), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir("s") / "state.json"));

    bind("general", general.base_url(), "general");
    EXPECT_EQ(compress({{"session_id", "s"}})["data"]["summary"], "通");
    EXPECT_EQ(fast.requests().size(), 0u);
    EXPECT_EQ(general.only_request().header("authorization"), "Bearer k-general");
}

TEST_F(CompressionTest, AnthropicFastEndpoint) {
    fakes::ProviderFake fake;
    fake.answer(fakes::sse_split(an::message_start(3, 1) + an::text(0, "摘") + an::text(0, "要") +
                                 an::message_stop()));
    bind("claude", fake.base_url(), "fast", ApiProtocol::Anthropic);
    log("s", conversation(7, "甲"));
    EXPECT_EQ(compress({{"session_id", "s"}})["data"]["summary"], "摘要");
    auto req = fake.only_request();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/v1/messages");
    Json body = Json::parse(req.body);
    EXPECT_EQ(body["stream"], true);
    EXPECT_EQ(body["system"], kSystemPrompt);
    EXPECT_FALSE(body.contains("tools"));
}

TEST_F(CompressionTest, ModelFailuresLeaveTheRecordAlone) {
    fakes::ProviderFake fake;
    bind("fake", fake.base_url(), "fast");
    log("s", conversation(7));
    write("s", "state.json", R"({"title":"t"})");
    fake.answer(openai_stream(" \n\t "));
    fake.answer(fakes::Response::text("boom", 500));
    EXPECT_EQ(compress({{"session_id", "s"}})["error"], "压缩结果为空");
    EXPECT_EQ(compress({{"session_id", "s"}})["error"],
              "压缩失败: OpenAI API 返回错误 (500 Internal Server Error): boom");
    EXPECT_EQ(read("s", "state.json").find("context_compression"), std::string::npos);
}

TEST_F(CompressionTest, RequestReader) {
    using commands::context::read_compress_context_request;
    auto from_array = read_compress_context_request(Json::array({"s", nullptr}));
    ASSERT_TRUE(from_array.ok()) << from_array.error();
    EXPECT_EQ(from_array->session_id, "s");
    EXPECT_FALSE(from_array->keep_recent_pairs);
    auto with_pairs = read_compress_context_request(Json::array({"s", 4}));
    ASSERT_TRUE(with_pairs.ok());
    EXPECT_EQ(with_pairs->keep_recent_pairs, 4u);
    auto extra = read_compress_context_request(
        Json{{"session_id", "s"}, {"other", 1}, {"keep_recent_pairs", nullptr}});
    ASSERT_TRUE(extra.ok());
    EXPECT_FALSE(extra->keep_recent_pairs);

    // Each of these rejects the call before any work.
    const Json refused[] = {
        Json::array({"s"}),
        Json::array({"s", 1, 2}),
        Json{{"keep_recent_pairs", 1}},
        Json{{"session_id", 5}},
        Json{{"session_id", "s"}, {"keep_recent_pairs", -1}},
        Json{{"session_id", "s"}, {"keep_recent_pairs", 1.5}},
        Json{{"session_id", "s"}, {"keep_recent_pairs", 4294967296ull}},
        Json("s"),
    };
    for (const Json& req : refused) {
        EXPECT_FALSE(read_compress_context_request(req).ok()) << req;
        EXPECT_FALSE(call("compress_session_context", {{"req", req}}).resolved) << req;
    }
    EXPECT_EQ(read_compress_context_request(Json::array({"s"})).error(),
              "invalid length 1, expected struct CompressContextRequest with 2 elements");
    EXPECT_FALSE(call("compress_session_context", Json::object()).resolved);
}

}  // namespace
