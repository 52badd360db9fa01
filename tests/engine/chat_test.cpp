// The chat records and their checks, the single-answer chat end to end against the provider fake,
// the system prompt and the attachments.
#include <gtest/gtest.h>

#include <variant>

#include "character/character.hpp"
#include "engine/chat.hpp"
#include "engine/conversation.hpp"
#include "engine/turn_entry.hpp"
#include "engine/system_prompt.hpp"
#include "commands/turn_reply.hpp"
#include "config/stores.hpp"
#include "fakes/provider_fake.hpp"
#include "stats/stat.hpp"
#include "support/ipc.hpp"
#include "support/test_env.hpp"

namespace chat = engine;
namespace cs = engine;
namespace fs = std::filesystem;
using testing_rig::call;
using testing_rig::RecordingSink;

namespace {

// The count is in whole pieces, not bytes: repeat("字", 20001) gives 20001 characters but 60003
// bytes of UTF-8. The length tests below lean on that difference.
std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

fs::path sessions_dir() {
    return testing_rig::vexalo_root() / "work" / "sessions";
}
// A missing folder and an empty one both count as "no sessions". The exists() test has to come
// first, because is_empty() throws on a path that is not there.
bool no_sessions() {
    return !fs::exists(sessions_dir()) || fs::is_empty(sessions_dir());
}


// source and status turn a NULL column into an empty string, while the two optionals keep NULL
// apart from empty text.
struct UsageRow {
    std::string source, status;
    std::optional<std::string> error_message, model_id;
};
// Rows come back in id order, so rows[0] is the earliest insert and the index follows the order of
// calls in a test. A database error is recorded as a test failure and yields an empty list, so
// callers assert the size before they index.
std::vector<UsageRow> usage_rows() {
    auto rows = stats::with_conn([](util::sqlite::Connection& c) -> util::Result<std::vector<UsageRow>> {
        auto st = c.prepare("SELECT source, status, error_message, model_id FROM usage_events ORDER BY id");
        if (!st.ok()) return st.take_error();
        std::vector<UsageRow> out;
        while (true) {
            // step() has three results: an error, true for a row to read, and false at the end.
            // The error must be tested before the value is dereferenced.
            auto more = st->step();
            if (!more.ok()) return more.take_error();
            if (!*more) break;
            out.push_back({st->column_text(0).value_or(""), st->column_text(1).value_or(""),
                           st->column_text(2), st->column_text(3)});
        }
        return out;
    });
    EXPECT_TRUE(rows.ok()) << rows.error();
    return rows.ok() ? *rows : std::vector<UsageRow>{};
}

// A provider "fake" serving model m1 as the general role, through the real stores.
void configure_provider(const fakes::ProviderFake& fake) {
    using config::types::ApiProtocol;
    // ASSERT_TRUE returns from the enclosing function, which is why this helper has to be void.
    // The provider must be stored before the role below can be pointed at it.
    ASSERT_TRUE(config::settings::add_provider("fake", "k1", ApiProtocol::OpenAI, fake.base_url(),
                                               {config::types::ModelEntry{"m1"}}, {})
                    .ok());
    // The general role alone is set up. A chat request without a role is normalised to "fast" and
    // still reaches m1, because an unassigned role falls back to general.
    ASSERT_TRUE(config::settings::switch_role("general", "fake", ApiProtocol::OpenAI, "m1").ok());
}

// The token counts are fixed at 11 and 3, and AnswersStoresAndCounts looks for exactly these
// numbers in the reply. Passing a blank model imitates a provider that does not name the model it
// used.
fakes::Response openai_answer(const std::string& text, const std::string& model = "m1") {
    // The nesting of the braces matters: "choices" has to be an array of one object that holds
    // "message". With one pair fewer it would become a plain object.
    app::Json body{{"choices", {{{"message", {{"content", text}}}}}},
                   {"model", model},
                   {"usage", {{"prompt_tokens", 11}, {"completion_tokens", 3}}}};
    return fakes::Response::json(body.dump());
}

// Parses the body as it was sent, so the tests see what the model would get. The system prompt is
// the first element and the current user text the last.
app::Json request_messages(const fakes::RecordedRequest& r) {
    return app::Json::parse(r.body)["messages"];
}

}  // namespace

// ---- records and validation ----

TEST(ChatRecords, ValidationMessagesAndNormalisation) {
    // Runs the request through the reader first and expects it to pass, so a refusal seen by the
    // cases below comes from the validator and not from the JSON shapes.
    auto validate = [](app::Json req) {
        auto r = chat::read_chat_assistant_request(req);
        EXPECT_TRUE(r.ok()) << r.error();
        return chat::validate_chat_input(*r);
    };
    EXPECT_EQ(validate({{"content", "   "}}).error(), "请输入任务描述或问题");
    // The limit counts characters, not bytes. 字 takes three bytes, so the 20000 characters
    // accepted on the next line are 60000 bytes long.
    EXPECT_EQ(validate({{"content", repeat("字", 20001)}}).error(), "输入内容过长，请控制在 20000 字以内");
    EXPECT_TRUE(validate({{"content", repeat("字", 20000)}}).ok());

    // Builds thirteen entries from twelve distinct paths: /f0 to /f11, and "  /f3 ", which equals
    // /f3 once trimmed. The limit of 12 applies after trimming and removing duplicates, so this
    // list passes with 12 entries.
    std::vector<std::string> thirteen;
    for (int i = 0; i < 12; ++i) thirteen.push_back("/f" + std::to_string(i));
    thirteen.push_back("  /f3 ");
    auto twelve = validate({{"content", "hi"}, {"attachments", thirteen}});
    ASSERT_TRUE(twelve.ok());
    EXPECT_EQ(twelve->attachments.size(), 12u);
    // Replacing the duplicate with /f12 makes thirteen distinct paths, one over the limit, and the
    // request is refused rather than shortened.
    thirteen.back() = "/f12";
    EXPECT_EQ(validate({{"content", "hi"}, {"attachments", thirteen}}).error(),
              "附件数量过多：最多支持 12 个附件，请减少后重试");
    EXPECT_EQ(validate({{"content", "hi"}, {"session_id", "a/b"}}).error(), "会话 ID 不合法");
    // Neither the refused nor the accepted inputs above may leave a session folder behind;
    // validation works on the request alone.
    EXPECT_TRUE(no_sessions());

    struct ModeCase {
        app::Json req;
        const char* mode;
        const char* role;
    };
    // The rows fix the defaults and the spelling rules. No mode means agent, "Dialog" is accepted
    // for chat in any case, but a mode is not trimmed, so " chat" ends as agent. A role is trimmed
    // and lowercased, "STRONG" becomes pro, and a null role counts as absent, giving fast in chat.
    // In agent mode the unknown "huge" gives pro.
    const ModeCase modes[] = {
        {{{"content", "x"}}, "agent", "pro"},
        {{{"content", "x"}, {"mode", "Dialog"}}, "chat", "fast"},
        {{{"content", "x"}, {"mode", " chat"}}, "agent", "pro"},
        {{{"content", "x"}, {"mode", "chat"}, {"role", "STRONG"}}, "chat", "pro"},
        {{{"content", "x"}, {"mode", "chat"}, {"role", " general "}}, "chat", "general"},
        {{{"content", "x"}, {"mode", "agent"}, {"role", "huge"}}, "agent", "pro"},
        {{{"content", "x"}, {"mode", "chat"}, {"role", nullptr}}, "chat", "fast"},
    };
    for (const ModeCase& c : modes) {
        auto v = validate(c.req);
        ASSERT_TRUE(v.ok());
        EXPECT_EQ(v->mode, c.mode) << c.req.dump();
        EXPECT_EQ(v->role, c.role) << c.req.dump();
    }

    // One of three entries survives: the system message is dropped for its role and the assistant
    // message for its blank text. " User " is trimmed and lowercased to "user", and its 5000
    // characters are cut to 4000.
    app::Json history = app::Json::array();
    history.push_back({{"role", "system"}, {"content", "s"}});
    history.push_back({{"role", " User "}, {"content", repeat("a", 5000)}});
    history.push_back({{"role", "assistant"}, {"content", "  "}});
    auto h = validate({{"content", "x"}, {"history", history}});
    ASSERT_EQ(h->history.size(), 1u);
    EXPECT_EQ(h->history[0].role, "user");
    EXPECT_EQ(h->history[0].content.size(), 4000u);

    // Eleven entries of 4000 characters (the last is 4001 before its cut) make 44000 in total,
    // which is over the limit on the whole history, while ten make 40000 and fit. The oldest is
    // dropped, so the first one left starts with '1'.
    app::Json eleven = app::Json::array();
    for (int i = 0; i < 11; ++i)
        eleven.push_back({{"role", "user"}, {"content", std::to_string(i) + repeat("b", 3999)}});
    auto cut = validate({{"content", "x"}, {"history", eleven}});
    ASSERT_EQ(cut->history.size(), 10u);
    EXPECT_EQ(cut->history[0].content[0], '1');
    // These texts are far too short to reach the size limit, so the limit on the number of
    // messages decides: of 41, the newest 40 stay and "0" goes.
    app::Json many = app::Json::array();
    for (int i = 0; i < 41; ++i) many.push_back({{"role", "user"}, {"content", std::to_string(i)}});
    auto last40 = validate({{"content", "x"}, {"history", many}});
    ASSERT_EQ(last40->history.size(), 40u);
    EXPECT_EQ(last40->history[0].content, "1");

    // A source whose own name is blank is dropped as a whole, even though it carries a label.
    auto dropped = validate({{"content", "x"}, {"source", {{"source", " "}, {"source_label", "L"}}}});
    EXPECT_FALSE(dropped->source);
    // The source name is trimmed, and an overlong chat id is shortened to 128 characters instead
    // of being refused.
    auto kept = validate(
        {{"content", "x"}, {"source", {{"source", " feishu "}, {"source_chat_id", repeat("c", 200)}}}});
    ASSERT_TRUE(kept->source);
    EXPECT_EQ(kept->source->source, "feishu");
    EXPECT_EQ(kept->source->source_chat_id->size(), 128u);
}

// Checks that the reader refuses these shapes at all; the exact texts are the subject of the next
// test. The second half checks the two writers, for the stored user text and for the reply.
TEST(ChatRecords, ReaderRefusalsAndWriters) {
    for (const app::Json& bad :
         {app::Json{{"mode", "chat"}}, app::Json{{"content", "x"}, {"mode", nullptr}},
          app::Json{{"content", "x"}, {"attachments", nullptr}},
          app::Json{{"content", "x"}, {"attachments", {1}}},
          app::Json{{"content", "x"}, {"history", {{{"content", "c"}}}}},
          app::Json{{"content", "x"}, {"model_binding", {{"provider_id", "p"}}}}, app::Json{{"content", 3}}})
        EXPECT_FALSE(chat::read_chat_assistant_request(bad).ok()) << bad.dump();

    // Paths follow the text as a bulleted block after a blank line. Without attachments there is
    // no heading either, and the text is stored unchanged.
    EXPECT_EQ(chat::user_record_content("msg", {"/a/b.txt", "/c.png"}),
              "msg\n\n附件：\n• /a/b.txt\n• /c.png");
    EXPECT_EQ(chat::user_record_content("msg", {}), "msg");

    // Absent optionals are left out of the JSON rather than written as null, and the keys keep the
    // record's order. Comparing the dumped text checks both at once.
    chat::ChatAssistantResponse r{"hi", "chat", "s1", std::nullopt, std::nullopt, 5, std::nullopt, std::nullopt};
    EXPECT_EQ(chat::to_json(r).dump(),
              R"({"reply":"hi","mode":"chat","session_id":"s1","usage_prompt_tokens":5})");
}

// The request's refusals word for word, the first problem winning: the null refusals of the
// defaulted keys come before every other field's problem, and a history that is not a list keeps
// its own text.
TEST(ChatRecords, ReaderTextsAndDefaults) {
    struct Case {
        const char* req;
        const char* error;
    };
    // Several rows carry two problems to fix the order of the checks. {"mode":null} lacks content
    // as well but reports mode, and with content 3 and history null the history is reported. Among
    // wrong types the role comes before the history, and the history before plan_mode.
    const Case cases[] = {
        {R"({})", "missing field `content`"},
        {R"("hi")", R"(invalid type: string "hi", expected struct ChatAssistantRequest)"},
        {R"(["hi"])", "invalid type: sequence, expected struct ChatAssistantRequest"},
        {R"({"content":null})", "`content`: invalid type: null"},
        {R"({"content":3})", "`content`: invalid type: integer `3`, expected a string"},
        {R"({"mode":null})", "`mode`: invalid type: null, expected a string"},
        {R"({"content":3,"history":null})", "`history`: invalid type: null, expected a sequence"},
        {R"({"content":"x","mode":3})", "`mode`: invalid type: integer `3`, expected a string"},
        {R"({"content":"x","attachments":null})", "`attachments`: invalid type: null, expected a sequence"},
        {R"({"content":"x","attachments":[1]})", "`attachments`: invalid type: integer `1`, expected a string"},
        {R"({"content":"x","history":{}})", "`history`: invalid type: expected a sequence"},
        {R"({"content":"x","role":1,"history":{}})", "`role`: invalid type: integer `1`, expected a string"},
        {R"({"content":"x","history":{},"plan_mode":1})", "`history`: invalid type: expected a sequence"},
        {R"({"content":"x","history":[1]})", "`history`: invalid type: integer `1`, expected struct HistoryMessage"},
        {R"({"content":"x","history":[{"content":"c"}]})", "`history`: missing field `role`"},
        {R"({"content":"x","model_binding":{"provider_id":"p"}})", "`model_binding`: missing field `protocol`"},
        {R"({"content":"x","source":{"sender_allowed":"yes"}})",
         R"(`source`: `sender_allowed`: invalid type: string "yes", expected a boolean)"},
        {R"({"content":"x","plan_mode":1})", "`plan_mode`: invalid type: integer `1`, expected a boolean"},
    };
    for (const Case& c : cases) {
        auto r = chat::read_chat_assistant_request(app::Json::parse(c.req));
        ASSERT_FALSE(r.ok()) << c.req;
        EXPECT_EQ(r.error(), c.error) << c.req;
    }

    // A null is accepted for optional fields such as display_content and role and reads as absent,
    // unlike mode, attachments and history, where it is refused above. Unknown keys are ignored.
    auto bare = chat::read_chat_assistant_request(
        app::Json::parse(R"({"content":"x","display_content":null,"role":null,"unknown":1})"));
    ASSERT_TRUE(bare.ok()) << bare.error();
    EXPECT_EQ(bare->mode, "");
    EXPECT_TRUE(bare->attachments.empty() && bare->history.empty());
    EXPECT_FALSE(bare->display_content || bare->role || bare->model_binding || bare->session_id ||
                 bare->request_id || bare->character_id || bare->source || bare->plan_mode);

    // Fills all the optional fields with distinct values, so two fields swapped in the reader
    // would show up in the comparisons below.
    auto full = chat::read_chat_assistant_request(app::Json::parse(
        R"({"content":"c","display_content":"d","mode":"chat","role":"fast",
            "model_binding":{"provider_id":"p","protocol":"openai","model_id":"m"},
            "attachments":["/a"],"session_id":"s","request_id":"r",
            "history":[{"role":"user","content":"h"}],"character_id":"k",
            "source":{"source":"feishu_remote","source_chat_id":"oc","sender_allowed":true},"plan_mode":false})"));
    ASSERT_TRUE(full.ok()) << full.error();
    EXPECT_EQ(full->display_content, "d");
    EXPECT_EQ(full->mode, "chat");
    EXPECT_EQ(full->role, "fast");
    ASSERT_TRUE(full->model_binding);
    EXPECT_EQ(full->model_binding->protocol, "openai");
    EXPECT_EQ(full->model_binding->model_id, "m");
    EXPECT_EQ(full->attachments, std::vector<std::string>{"/a"});
    EXPECT_EQ(full->session_id, "s");
    EXPECT_EQ(full->request_id, "r");
    ASSERT_EQ(full->history.size(), 1u);
    EXPECT_EQ(full->history[0].role, "user");
    EXPECT_EQ(full->history[0].content, "h");
    EXPECT_EQ(full->character_id, "k");
    ASSERT_TRUE(full->source);
    EXPECT_EQ(full->source->source_chat_id, "oc");
    EXPECT_EQ(full->source->sender_allowed, true);
    // An optional missing inside a given source stays unset and does not make the source invalid.
    EXPECT_FALSE(full->source->source_label);
    // Comparing the optional with false holds only if it has a value, so this tells an explicit
    // false from a missing plan_mode. The string comparisons above work the same way.
    EXPECT_EQ(full->plan_mode, false);
}

// The plain command and the streamed entry must answer a bad request alike. The streamed one
// returns its refusal as a finished outcome, which is turned into a reply body here and compared
// byte for byte with the command's.
TEST(ChatRecords, BothChatEntriesAnswerValidationFailures) {
    // The sink has to be in place before the calls, since the check near the end is that none of
    // them sent an event.
    auto sink = RecordingSink::install();
    EXPECT_EQ(call("chat_assistant", {{"req", {{"content", "   "}}}}).body,
              R"({"ok":false,"data":null,"error":"请输入任务描述或问题"})");
    EXPECT_EQ(call("chat_assistant", {{"req", {{"content", "hi"}, {"session_id", "a/b"}}}}).error(),
              "会话 ID 不合法");
    // A request the reader cannot accept rejects the call itself. The validation failures above
    // resolve normally and carry their error inside an envelope with ok false.
    auto rejected = call("chat_assistant", {{"req", {{"content", "hi"}, {"mode", nullptr}}}});
    EXPECT_FALSE(rejected.resolved);

    // The streamed entry gives the same envelopes and sends no event.
    for (const app::Json& req :
         {app::Json{{"content", "   "}}, app::Json{{"content", "hi"}, {"session_id", "a/b"}},
          app::Json{{"content", repeat("字", 20001)}}}) {
        auto parsed = chat::read_chat_assistant_request(req);
        ASSERT_TRUE(parsed.ok());
        // The result is a variant: a TurnOutcome when the turn is already over, as with these
        // refusals, or a StreamTurnStart when the request was accepted and can go on.
        auto start = cs::begin_chat_stream_turn(*parsed);
        ASSERT_TRUE(std::holds_alternative<engine::TurnOutcome>(start));
        auto direct = call("chat_assistant", {{"req", req}});
        EXPECT_EQ(app::reply_body(commands::to_response(std::get<engine::TurnOutcome>(start))).value(), direct.body);
    }
    // A blank request id counts as missing, so the start carries a generated one of 36 characters.
    // Beginning the turn sends no event and creates no session folder, as the last two checks
    // require.
    auto parsed = chat::read_chat_assistant_request({{"content", "hi"}, {"request_id", "  "}});
    auto start = cs::begin_chat_stream_turn(*parsed);
    ASSERT_TRUE(std::holds_alternative<cs::StreamTurnStart>(start));
    EXPECT_EQ(std::get<cs::StreamTurnStart>(start).request_id.size(), 36u);
    EXPECT_TRUE(sink->events().empty());
    EXPECT_TRUE(no_sessions());
}

// ---- the single-answer chat ----

TEST(ChatAssistant, AnswersStoresAndCounts) {
    // The order matters here and in the tests below: the fake must exist before its base URL can
    // be stored with the provider, and an answer must be queued before the call that will use it.
    fakes::ProviderFake fake;
    configure_provider(fake);
    fake.answer(openai_answer("你好"));
    auto reply = call("chat_assistant", {{"req", {{"content", "hi"}, {"mode", "chat"}}}});
    ASSERT_TRUE(reply.ok()) << reply.body;
    std::vector<std::string> keys;
    for (auto it = reply.reply["data"].begin(); it != reply.reply["data"].end(); ++it)
        keys.push_back(it.key());
    // The reply body keeps the record's order; the parsed object sorts, so check the raw text.
    EXPECT_EQ(reply.body.find(R"({"ok":true,"data":{"reply":"你好","mode":"chat","session_id":")"), 0u)
        << reply.body;
    EXPECT_NE(reply.body.find(
                  R"(","model":"m1","usage_prompt_tokens":11,"usage_completion_tokens":3},"error":null})"),
              std::string::npos)
        << reply.body;
    // The request named no session, so the id is made during the call. It is needed to find the
    // stored messages and to check the id shown in the prompt.
    std::string sid = reply.data()["session_id"];

    // A successful turn stores two lines, the user's message and then the answer, and the answer's
    // line records the model that gave it.
    auto lines = testing_rig::read_json_lines(sessions_dir() / sid / "messages.jsonl");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1]["role"], "assistant");
    EXPECT_EQ(lines[1]["model"], "m1");
    auto rows = usage_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].source, "chat_assistant");
    EXPECT_EQ(rows[0].status, "success");

    // The system prompt: persona heading and placeholder resolved, session id, no custom prompt file,
    // the chat template's closing line.
    auto messages = request_messages(fake.only_request());
    // The system prompt travels as the first message. only_request() fits because this test makes
    // a single call to the model.
    std::string system = messages[0]["content"];
    const std::string head =
        "以下是当前维萨洛人格占位符，请优先遵循；若与 soul.md 中的历史描述冲突，以这里为准。\n               "
        " [维萨洛人格占位符]\n";
    // rfind with position 0 can match at the very start and nowhere else, so this is a test for a
    // prefix. The same idiom is used further down.
    EXPECT_EQ(system.rfind(head, 0), 0u);
    EXPECT_NE(system.find("当前会话 ID：" + sid), std::string::npos);
    EXPECT_NE(system.find("[自定义提示词补充(custom_prompt_file)]\n（未配置）"), std::string::npos);
    EXPECT_NE(system.find("[记忆外挂]\n（当前无额外结构化记忆）"), std::string::npos);
    // Takes as many bytes from the end as the expected sentence has, which makes this a test for a
    // suffix. Agent mode closes with a different sentence, checked in the last test.
    EXPECT_EQ(system.substr(system.size() - std::string("先给结论再展开说明。").size()),
              "先给结论再展开说明。");
    // The token must be gone from the finished prompt, replaced by the persona text.
    EXPECT_EQ(system.find("__VEXALO_PERSONA_PLACEHOLDER__"), std::string::npos);
    EXPECT_EQ(messages.back()["content"], "hi");
}

// Anthropic's "input_tokens" leaves out the cached prompt tokens; the recorded prompt adds them.
TEST(ChatAssistant, AnthropicPromptTokensIncludeTheCacheReadsAndWrites) {
    using config::types::ApiProtocol;
    fakes::ProviderFake fake;
    ASSERT_TRUE(config::settings::add_provider("fake", "k1", ApiProtocol::Anthropic, fake.base_url(),
                                               {config::types::ModelEntry{"m1"}}, {})
                    .ok());
    ASSERT_TRUE(config::settings::switch_role("general", "fake", ApiProtocol::Anthropic, "m1").ok());
    fake.answer(fakes::Response::json(
        R"({"content":[{"type":"text","text":"好"}],"model":"m1","usage":{"input_tokens":4,)"
        R"("cache_read_input_tokens":100,"cache_creation_input_tokens":20,"output_tokens":3}})"));
    auto reply = call("chat_assistant", {{"req", {{"content", "hi"}, {"mode", "chat"}}}});
    ASSERT_TRUE(reply.ok()) << reply.body;
    // 4 uncached tokens, 100 read from the cache and 20 written to it give 124. With the 3
    // completion tokens the stored total below is 127.
    EXPECT_EQ(reply.data()["usage_prompt_tokens"], 124);
    EXPECT_EQ(reply.data()["usage_completion_tokens"], 3);
    // Reads the table directly because usage_rows() does not fetch the token columns. An empty
    // table becomes an error and a NULL count becomes -1, so neither can pass for a real number.
    auto counts = stats::with_conn(
        [](util::sqlite::Connection& c) -> util::Result<std::pair<std::int64_t, std::int64_t>> {
            auto st = c.prepare("SELECT prompt_tokens, total_tokens FROM usage_events");
            if (!st.ok()) return st.take_error();
            auto row = st->step();
            if (!row.ok()) return row.take_error();
            if (!*row) return util::err("no usage row");
            return std::pair{st->column_opt_int64(0).value_or(-1), st->column_opt_int64(1).value_or(-1)};
        });
    ASSERT_TRUE(counts.ok()) << counts.error();
    EXPECT_EQ(counts->first, 124);
    EXPECT_EQ(counts->second, 127);
}

// A Chinese note saved as GBK (GB18030) is read as text, converted to UTF-8.
TEST(ChatAssistant, AGbkTextAttachmentIsReadAsText) {
    fakes::ProviderFake fake;
    configure_provider(fake);
    // The folder carries the name of the session id sent below. A session's own workspace is among
    // the folders attachments may be read from.
    fs::path ws = testing_rig::vexalo_root() / "work" / "workspace" / "s3";
    fs::create_directories(ws);
    fs::path file = ws / "会议纪要.txt";
    // "会议纪要：下周一开会\r\n" in GBK.
    testing_rig::write_file(file, "\xbb\xe1\xd2\xe9\xbc\xcd\xd2\xaa\xa3\xba\xcf\xc2\xd6\xdc\xd2\xbb\xbf\xaa\xbb\xe1\r\n");
    // Resolving the path has to wait until the file is written, because canonical() throws if the
    // path does not exist.
    file = fs::canonical(file);
    fake.answer(openai_answer("ok"));
    auto reply = call("chat_assistant", {{"req",
                                          {{"content", "看看"},
                                           {"mode", "chat"},
                                           {"session_id", "s3"},
                                           {"attachments", {file.string()}}}}});
    ASSERT_TRUE(reply.ok()) << reply.body;
    std::string user = request_messages(fake.requests().back()).back()["content"];
    // The conversion changes the encoding only: the file's own \r\n is kept, and the newline
    // before the closing tag is added after it.
    EXPECT_EQ(user, "看看\n\n以下是用户提供的附件内容:\n<file name=\"会议纪要.txt\">\n会议纪要：下周一开会\r\n\n</file>");
}

// Sends one attachment per turn and checks which of two reasons the model is told, binary content
// or excess size. A skipped file does not fail the turn.
TEST(ChatAssistant, EachSkippedAttachmentCarriesItsOwnReason) {
    fakes::ProviderFake fake;
    configure_provider(fake);
    fs::path ws = testing_rig::vexalo_root() / "work" / "workspace" / "s2";
    fs::create_directories(ws);
    // The four NUL bytes are added as a separate string because a literal would end at the first
    // of them. The header is then padded to 202632 bytes, the same size as the large text below,
    // so the content alone makes the difference.
    std::string png = "\x89PNG\r\n\x1a\n" + std::string(4, '\0') + "IHDR";
    png += std::string(202632 - png.size(), '\x7f');
    // The 102399 x's leave 中 starting at byte 102400, so a cut there splits it. The two characters
    // add six bytes, which gives the 102405 in the expected note.
    std::string cut_chinese(102399, 'x');
    cut_chinese += "中文";  // a large UTF-8 text whose sample ends inside a character
    struct Case {
        const char* name;
        std::string bytes;
        std::string note;  // with {path} for the file's path
    };
    // The binary check wins over the size check: the large image is reported as binary, while the
    // text of equal length is reported as too large. A split last character must not turn a large
    // text into a binary file.
    const Case cases[] = {
        {"a large image is not text", png, "[附件 {path} 是二进制文件，无法作为文本读取]"},
        {"a large text is too large", std::string(202632, 'x'), "[附件 {path} 文件过大 (202632 bytes)，已跳过]"},
        {"a large UTF-8 text is too large", cut_chinese, "[附件 {path} 文件过大 (102405 bytes)，已跳过]"},
        {"a small binary file stays as before", std::string("\xff\xfe\x00a", 4), "[附件 {path} 是二进制文件，无法作为文本读取]"},
        // A small PNG named as text has no NUL in its first bytes here, but its header's controls.
        {"a small image is not text", "\x89PNG\r\n\x1a\nIHDR\x01\x02", "[附件 {path} 是二进制文件，无法作为文本读取]"},
        {"a byte no GB18030 text has", "\xc4\xe3\xff", "[附件 {path} 是二进制文件，无法作为文本读取]"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new file for each case keeps the contents apart. The texts get the .bin ending too and
        // are still expected to be treated as text.
        fs::path file = ws / ("f" + std::to_string(++n) + ".bin");
        testing_rig::write_file(file, c.bytes);
        file = fs::canonical(file);
        fake.answer(openai_answer("ok"));
        auto reply = call("chat_assistant", {{"req",
                                              {{"content", "看看"},
                                               {"mode", "chat"},
                                               {"session_id", "s2"},
                                               {"attachments", {file.string()}}}}});
        ASSERT_TRUE(reply.ok()) << reply.body;
        std::string note = c.note;
        // The 6 is the length of "{path}". The path is known only after the file is written and
        // resolved, so the table holds a marker, and the note is a copy because the cases are
        // const.
        note.replace(note.find("{path}"), 6, file.string());
        // The fake keeps the requests of earlier rounds, so the newest one is taken here instead
        // of only_request().
        std::string user = request_messages(fake.requests().back()).back()["content"];
        EXPECT_EQ(user, "看看\n\n以下是用户提供的附件内容:\n" + note);
    }
}

// The two destinations get different things. The model receives the file's text or a note on why
// it was skipped, and the session stores the typed text with a list of paths.
TEST(ChatAssistant, AttachmentsReachTheModelAndTheSessionKeepsTheirPaths) {
    fakes::ProviderFake fake;
    configure_provider(fake);
    fake.answer(openai_answer("ok"));
    fs::path ws = testing_rig::vexalo_root() / "work" / "workspace" / "s1";
    fs::create_directories(ws);
    testing_rig::write_file(ws / "a.txt", "alpha");
    testing_rig::write_file(ws / "big.txt", std::string(102401, 'x'));
    fs::path a = fs::canonical(ws / "a.txt"), big = fs::canonical(ws / "big.txt");

    auto reply = call("chat_assistant", {{"req",
                                          {{"content", "hi"},
                                           {"mode", "chat"},
                                           {"session_id", "s1"},
                                           {"attachments", {a.string(), big.string()}}}}});
    ASSERT_TRUE(reply.ok()) << reply.body;
    std::string user = request_messages(fake.only_request()).back()["content"];
    // A readable file is shown by its bare name and a skipped one by its full path, with a blank
    // line between the two entries. At 102401 bytes big.txt is over the limit for a single file.
    EXPECT_EQ(user, "hi\n\n以下是用户提供的附件内容:\n<file name=\"a.txt\">\nalpha\n</file>\n\n[附件 " +
                        big.string() + " 文件过大 (102401 bytes)，已跳过]");
    auto lines = testing_rig::read_json_lines(sessions_dir() / "s1" / "messages.jsonl");
    // The skipped file is listed as well: the stored message records what the user attached, not
    // what could be read.
    EXPECT_EQ(lines[0]["content"], "hi\n\n附件：\n• " + a.string() + "\n• " + big.string());
}

// The three calls run in a fixed order because the usage rows are checked by index at the end. The
// first must come before configure_provider(), as it needs a store without a provider.
TEST(ChatAssistant, FailuresAreStoredAndCounted) {
    // No provider at all: the fixed reply.
    auto none = call("chat_assistant", {{"req", {{"content", "hi"}, {"mode", "chat"}}}});
    EXPECT_FALSE(none.ok());
    // A failed turn still returns data: error holds the short reason, and data.reply holds the
    // text meant for the conversation. No model was resolved, so the model key is left out.
    EXPECT_EQ(none.error(), "未配置可用模型");
    EXPECT_EQ(none.data()["reply"].get<std::string>().rfind("已收到你的消息，但当前未配置模型。", 0), 0u);
    EXPECT_FALSE(none.data().contains("model"));

    fakes::ProviderFake fake;
    configure_provider(fake);
    // Agent mode is refused without calling the model; its task fails.
    const std::string refusal =
        "当前同步聊天接口暂不支持代理工作模式。请改用流式接口 chat_assistant_stream 执行工具调用。";
    // Without a mode the request counts as agent. The session and its task are created before the
    // refusal, which is why a task.json with status "failed" exists below.
    auto agent = call("chat_assistant", {{"req", {{"content", "do it"}}}});
    EXPECT_EQ(agent.error(), refusal);
    EXPECT_EQ(agent.data()["reply"], refusal);
    EXPECT_EQ(agent.data()["mode"], "agent");
    EXPECT_EQ(fake.requests().size(), 0u);
    std::string agent_sid = agent.data()["session_id"];
    auto task = app::Json::parse(testing_rig::read_file(sessions_dir() / agent_sid / "task.json"));
    EXPECT_EQ(task["status"], "failed");

    // A server error.
    fake.answer(fakes::Response::json(R"({"error":{"message":"boom"}})", 500));
    auto broken = call("chat_assistant", {{"req", {{"content", "hi"}, {"mode", "chat"}}}});
    // Only the beginnings are compared, because the provider's own detail follows. The error and
    // the reply word the failure differently, and the model is named since a route had been found.
    EXPECT_EQ(broken.error().rfind("调用模型时出现错误: ", 0), 0u) << broken.error();
    EXPECT_EQ(broken.data()["reply"].get<std::string>().rfind("抱歉，调用模型时出现错误：", 0), 0u);
    EXPECT_EQ(broken.data()["model"], "m1");

    auto rows = usage_rows();
    // One row per call, failures included, even for the two turns that never reached a model.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].status, "model_unconfigured");
    EXPECT_EQ(rows[0].error_message, "未配置可用模型");
    EXPECT_EQ(rows[1].status, "agent_requires_stream");
    EXPECT_EQ(rows[2].status, "llm_error");
    EXPECT_EQ(rows[2].model_id, "m1");
}

TEST(ChatAssistant, ExplicitBindingFallsBackToTheRole) {
    fakes::ProviderFake fake;
    configure_provider(fake);
    // The provider in the binding below does not exist, so the turn goes to the role's model
    // instead of failing. The blank model name in this answer serves the second check.
    fake.answer(openai_answer("ok", " "));
    auto reply =
        call("chat_assistant",
             {{"req",
               {{"content", "hi"},
                {"mode", "chat"},
                {"model_binding", {{"provider_id", "nope"}, {"protocol", "openai"}, {"model_id", "m9"}}}}}});
    ASSERT_TRUE(reply.ok()) << reply.body;
    // The provider named no model: the endpoint's model id stands in.
    EXPECT_EQ(reply.data()["model"], "m1");

    config::types::ProviderStore store = *config::settings::load_provider_store();
    // Ids are trimmed and the protocol is matched regardless of case. The endpoint keeps "pro" as
    // the requested role although no model is assigned to that role.
    auto explicit_route = chat::resolve_explicit_chat_model_endpoint(
        "pro", chat::ChatModelBindingRequest{" fake ", " OpenAI ", " m1 "}, store);
    ASSERT_TRUE(explicit_route);
    EXPECT_EQ(explicit_route->api_key, "k1");
    EXPECT_EQ(explicit_route->requested_role, "pro");
    // Here a wrong protocol or an unlisted model gives no endpoint at all. Falling back to the
    // role is left to the caller.
    EXPECT_FALSE(chat::resolve_explicit_chat_model_endpoint(
        "pro", chat::ChatModelBindingRequest{"fake", "gemini", "m1"}, store));
    EXPECT_FALSE(chat::resolve_explicit_chat_model_endpoint(
        "pro", chat::ChatModelBindingRequest{"fake", "openai", "m2"}, store));
}

// Every road that asks a model takes its route from one place: the request's binding, else the
// owner's (character or pet), else the fall-back (a pet's turn route) or the role's endpoint. A
// binding that does not resolve completely is passed over.
TEST(ConversationRoute, OneOrderForEveryRoad) {
    using config::types::ApiProtocol;
    fakes::ProviderFake fake;
    ASSERT_TRUE(config::settings::add_provider("fake", "k1", ApiProtocol::OpenAI, fake.base_url(),
                                               {config::types::ModelEntry{"m1"}, config::types::ModelEntry{"m2"},
                                                config::types::ModelEntry{"m3"}},
                                               {})
                    .ok());
    ASSERT_TRUE(config::settings::switch_role("general", "fake", ApiProtocol::OpenAI, "m1").ok());
    config::types::ProviderStore store = *config::settings::load_provider_store();
    // m2 and m3 are complete and listed, so either resolves on its own. The two on the next line
    // cannot: one names a model the provider does not list, the other has an empty protocol.
    const chat::ChatModelBindingRequest m2{"fake", "openai", "m2"}, m3{"fake", "openai", "m3"};
    const chat::ChatModelBindingRequest unlisted{"fake", "openai", "m9"}, incomplete{"fake", "", "m2"};
    // Only the model id is set. The empty effective role expected below shows that the fall-back
    // is returned as given and not completed from the store.
    llm::ResolvedEndpoint turn_route;
    turn_route.model_id = "turn-model";

    struct Case {
        const char* name;
        std::optional<chat::ChatModelBindingRequest> request, owner;
        // A borrowed pointer; null means there is no fall-back and the role decides. turn_route
        // has to outlive the table.
        const llm::ResolvedEndpoint* fallback;
        std::string model, effective_role;
    };
    // In the third row the request lacks a protocol, the owner's model is unlisted and there is no
    // fall-back, so the role is asked. Nothing is assigned to pro, so general's m1 answers and the
    // effective role becomes "general". When a binding wins, the effective role stays "pro".
    const std::vector<Case> cases = {
        {"request over owner", m2, m3, nullptr, "m2", "pro"},
        {"owner when the request's is unlisted", unlisted, m3, nullptr, "m3", "pro"},
        {"role when both fail", incomplete, unlisted, nullptr, "m1", "general"},
        {"fall-back over the role", std::nullopt, incomplete, &turn_route, "turn-model", ""},
        {"owner over the fall-back", std::nullopt, m2, &turn_route, "m2", "pro"},
    };
    for (const Case& c : cases) {
        auto route = chat::resolve_route({.role = "pro", .request_binding = c.request, .owner_binding = c.owner,
                                          .fallback = c.fallback},
                                         store);
        ASSERT_TRUE(route) << c.name;
        EXPECT_EQ(route->model_id, c.model) << c.name;
        EXPECT_EQ(route->effective_role, c.effective_role) << c.name;
        // turn_route has no key, so the key is checked just for the routes that come from the
        // store.
        if (c.model != "turn-model") {
            EXPECT_EQ(route->api_key, "k1") << c.name;
        }
    }
    // Nothing configured for the role and no binding: no route.
    ASSERT_TRUE(config::settings::delete_model_from_provider("fake", "m1").ok());
    EXPECT_FALSE(chat::resolve_route({.role = "general"}, *config::settings::load_provider_store()));
}

// ---- folders ----

TEST(ChatFolders, WorkingFolderAndAllowedRoots) {
    auto wd = call("get_working_directory", {{"sessionId", "s1"}});
    ASSERT_TRUE(wd.ok()) << wd.body;
    std::string path = wd.data();
    // Compares the end of the path, as the home folder in front of it depends on the test
    // environment.
    EXPECT_EQ(path.substr(path.size() - std::string(".vexalo/work/workspace/s1").size()),
              ".vexalo/work/workspace/s1");
    // The test does not create this folder itself; it has to exist once the command has answered.
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_EQ(call("get_working_directory", {{"sessionId", "a/b"}}).error(), "会话 ID 不合法");

    auto roots = call("list_attachment_allowed_roots", {{"sessionId", "s2"}});
    ASSERT_TRUE(roots.ok()) << roots.body;
    std::vector<std::string> list = roots.data();
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    // In a sorted list equal entries stand side by side, so finding no adjacent pair proves there
    // are no duplicates. This relies on the sort check above.
    EXPECT_EQ(std::adjacent_find(list.begin(), list.end()), list.end());
    fs::path ws = fs::canonical(testing_rig::vexalo_root() / "work" / "workspace" / "s2");
    EXPECT_NE(std::find(list.begin(), list.end(), ws.string()), list.end());
    EXPECT_EQ(call("list_attachment_allowed_roots", {{"sessionId", "a/b"}}).error(), "会话 ID 不合法");

    // Once all directories are allowed the list comes back empty, so callers must not read an
    // empty list as "nothing is allowed".
    ASSERT_TRUE(call("set_allow_all_directories_cmd", {{"enabled", true}}).ok());
    auto all = call("list_attachment_allowed_roots", {{"sessionId", "s2"}});
    EXPECT_EQ(all.body, R"({"ok":true,"data":[],"error":null})");
}

TEST(ChatAttachments, NotesForFilesThatCannotBeRead) {
    fs::path ws = testing_rig::vexalo_root() / "work" / "workspace" / "s1";
    fs::create_directories(ws);
    // No attachments give an empty text, without the heading that introduces file contents.
    EXPECT_EQ(*chat::read_attachment_contents({}, ws), "");
    // Each file is within the limit for a single file, but together they exceed the 307200 bytes
    // for all. f0 to f2 use 300000 and leave 7200, so f3 is skipped whole rather than cut to fit.
    for (int i = 0; i < 4; ++i)
        testing_rig::write_file(ws / ("f" + std::to_string(i)), std::string(100000, 'a'));
    // The explicit length of 4 is needed because the literal contains a NUL, where a plain
    // conversion would stop.
    testing_rig::write_file(ws / "bin", std::string("\xff\xfe\x00\x01", 4));
    std::vector<std::string> list;
    for (int i = 0; i < 4; ++i) list.push_back((ws / ("f" + std::to_string(i))).string());
    list.push_back((ws / "bin").string());
    list.push_back(ws.string());  // a folder
    list.push_back((ws / "missing.txt").string());
    auto text = chat::read_attachment_contents(list, ws);
    ASSERT_TRUE(text.ok()) << text.error();
    // Notes on files that were found show the resolved path, while a folder or a missing file is
    // named as it was passed in. That is why the expectations below use both c and ws.
    fs::path c = fs::canonical(ws);
    EXPECT_NE(text->find("[附件 " + (c / "f3").string() + " 超出附件总大小上限 (307200 bytes)，已跳过]"),
              std::string::npos);
    // This file comes after f3 in the list, so running out of the total does not end the loop;
    // later entries still get their own note.
    EXPECT_NE(text->find("[附件 " + (c / "bin").string() + " 是二进制文件，无法作为文本读取]"),
              std::string::npos);
    EXPECT_NE(text->find("[附件 " + ws.string() + " 无法读取]"), std::string::npos);
    EXPECT_NE(text->find("[附件 " + (ws / "missing.txt").string() + " 无法读取]"), std::string::npos);
    EXPECT_EQ(text->find("<file name=\"f3\">"), std::string::npos);
    EXPECT_NE(text->find("<file name=\"f2\">"), std::string::npos);

    // Outside every allowed folder: the authorisation note.
    fs::path outside = testing_rig::home() / "elsewhere" / "x.txt";
    testing_rig::write_file(outside, "x");
    auto denied = chat::read_attachment_contents({outside.string()}, ws);
    // A forbidden path is not an error of the call: the result is ok and the refusal stands in the
    // text as a note.
    ASSERT_TRUE(denied.ok());
    EXPECT_NE(denied->find("不在默认授权目录/历史授权目录/会话工作目录内，请前往 设置 > 文件权限，已跳过]"),
              std::string::npos)
        << *denied;
}

// ---- the system prompt ----

TEST(SystemPrompt, PersonaSources) {
    character::CharacterConfig c;
    c.id = "c1";
    c.name = "N";
    c.description = "D";
    // The character's own prompt comes first among the persona sources. The token inside it must
    // come through untouched, as the result is itself inserted in place of that token.
    c.system_prompt = "own __VEXALO_PERSONA_PLACEHOLDER__";
    EXPECT_EQ(cs::resolve_character_persona_placeholder(c),
              "来源：聊天对象自定义 Prompt\n角色名称：N\n角色说明：D\n人格内容：\nown "
              "__VEXALO_PERSONA_PLACEHOLDER__");
    // The persona's own token is inserted unchanged, not replaced again.
    EXPECT_EQ(cs::inject_vexalo_persona_placeholder(
                  "a __VEXALO_PERSONA_PLACEHOLDER__ b __VEXALO_PERSONA_PLACEHOLDER__",
                  "__VEXALO_PERSONA_PLACEHOLDER__!"),
              "a __VEXALO_PERSONA_PLACEHOLDER__! b __VEXALO_PERSONA_PLACEHOLDER__!");

    // A blank system prompt counts as none, so the preset is used next. The unknown preset id
    // falls back to office_partner instead of failing.
    c.system_prompt = " ";
    c.use_persona_preset = true;
    c.persona_preset = "no_such_preset";
    std::string preset = cs::resolve_character_persona_placeholder(c);
    EXPECT_EQ(preset.rfind("来源：预设：", 0), 0u) << preset;
    EXPECT_NE(preset.find("\n预设 ID：office_partner\n"), std::string::npos);
    // A persona text replaces the preset's content, but the heading still names the preset it is
    // based on. The comparison two lines on starts at the content label, to show that nothing of
    // the preset's own text is left.
    c.persona_prompt = "mine";
    EXPECT_EQ(cs::resolve_character_persona_placeholder(c).rfind("来源：自定义覆盖（基于预设：", 0), 0u);
    std::string overridden = cs::resolve_character_persona_placeholder(c);
    EXPECT_EQ(overridden.substr(overridden.find("人格内容：")), "人格内容：\nmine");
    // With the preset switched off the same text counts as a custom persona. The description "D"
    // is still set, but this form does not print it.
    c.use_persona_preset = false;
    EXPECT_EQ(cs::resolve_character_persona_placeholder(c),
              "来源：聊天对象自定义人格\n角色名称：N\n人格内容：\nmine");
    EXPECT_EQ(cs::resolve_character_persona_placeholder(std::nullopt).rfind("来源：预设：", 0), 0u);
}

TEST(SystemPrompt, CoreFilesCustomPromptAndSkills) {
    EXPECT_EQ(cs::normalize_injected_prompt_content("\n\n", "F"), "F");
    // Trailing blank lines are removed and leading spaces are kept, since indentation can carry
    // meaning. Text with nothing but line breaks gives the fallback, as above.
    EXPECT_EQ(cs::normalize_injected_prompt_content("  idx\n\n \n", "F"), "  idx");

    fs::path ws = testing_rig::vexalo_root() / "work" / "workspace" / "s1";
    fs::create_directories(ws);
    // Without a character the default folder "vexalo" is used. This call also supplies the path of
    // soul.md, which is then overwritten with blank lines to bring out the "empty" notice in the
    // prompt.
    auto core = cs::load_core_files_raw_for_character(std::nullopt);
    EXPECT_EQ(core.character_dir, testing_rig::vexalo_root() / "characters" / "vexalo");
    testing_rig::write_file(core.soul_path, "\n\n");

    auto config_path = testing_rig::vexalo_root() / "config.toml";
    testing_rig::write_file(config_path, "[agent]\ncustom_prompt_file = \"extra.md\"\n");
    // A relative name in the config is looked up in the session's workspace. The file is one
    // character over the limit of 8000, so the prompt shows 8000 characters and the truncation
    // mark.
    testing_rig::write_file(ws / "extra.md", repeat("字", 8001));
    std::string chat_prompt = cs::build_system_prompt_for_character("chat", "s1", ws, "", std::nullopt);
    EXPECT_NE(chat_prompt.find("[soul.md]\n（当前为空，请尽快补充稳定的个性与偏好设定）"), std::string::npos);
    EXPECT_NE(chat_prompt.find("来源文件：" + (ws / "extra.md").string() + "\n" + repeat("字", 8000) +
                               "\n...[内容已截断]"),
              std::string::npos);

    // The pause gives the rewritten file a clearly later modification time. The next prompt must
    // show the new content, and at exactly 8000 characters it carries no truncation mark.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    testing_rig::write_file(ws / "extra.md", repeat("字", 8000));
    std::string whole = cs::build_system_prompt_for_character("chat", "s1", ws, "", std::nullopt);
    EXPECT_EQ(whole.find("...[内容已截断]"), std::string::npos);
    // "~" is expanded to the home folder. A missing file does not stop the prompt from being
    // built; it shows the resolved path with a notice instead.
    testing_rig::write_file(config_path, "[agent]\ncustom_prompt_file = \"~/nothing.md\"\n");
    EXPECT_NE(cs::build_system_prompt_for_character("chat", "s1", ws, "", std::nullopt)
                  .find("来源文件：" + (testing_rig::home() / "nothing.md").string() +
                        "\n（加载失败：文件不存在）"),
              std::string::npos);

    // Agent mode: working folder, paths, and the skills of a character whose skills are not installed.
    character::CharacterConfig c;
    c.id = "c1";
    c.name = "N";
    // The skill is bound to the character but not installed, so the skills section has to say so
    // instead of listing the id.
    c.skill_ids = {"not-installed"};
    std::string agent = cs::build_system_prompt_for_character("agent", "s1", ws, "", c);
    EXPECT_NE(agent.find("当前会话默认工作目录：" + ws.string()), std::string::npos);
    // The memory path is built from the character's id, so c1 has an index file of its own, apart
    // from the default character's folder checked earlier.
    EXPECT_NE(agent.find("1) 记忆索引文件：" +
                         (testing_rig::vexalo_root() / "characters/c1/memory/index.md").string()),
              std::string::npos);
    EXPECT_NE(agent.find("可用技能（Agent Skills 标准）:\n（该聊天对象未绑定已安装的技能）"),
              std::string::npos);
    EXPECT_EQ(agent.substr(agent.size() - std::string("先给结论再给步骤。").size()), "先给结论再给步骤。");
}
