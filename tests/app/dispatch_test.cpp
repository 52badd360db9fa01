// The routing layer: name lookup, argument readers, sync and async rows, the envelope.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/dispatch.hpp"
#include "support/ipc.hpp"

using app::Json;
using testing_rig::call_on;

namespace {

struct Probe {
    std::atomic<int> runs{0};
    std::atomic<bool> delivered_before_read{false};
};

struct Req {
    std::string name;
    std::uint32_t count = 0;
};

util::Result<Req> read_req(const Json& v) {
    if (!v.is_object()) return util::err("应为对象");
    auto it = v.find("name");
    if (it == v.end() || !it->is_string()) return util::err("缺少字段 name");
    Req r{it->get<std::string>(), 0};
    if (auto c = v.find("count"); c != v.end() && c->is_number_integer()) r.count = c->get<std::uint32_t>();
    return r;
}

// The counts of the table's handlers. The table is built once per process, so its handlers must
// count into an object that lives as long: a probe of the first test's fixture would be gone (and
// its memory reused) by the time a later test calls them.
Probe& table_probe() {
    static Probe probe;
    return probe;
}

// A test-only table covering every argument type; handlers echo what they read.
const app::CommandTable& test_table() {
    static app::CommandTable t;
    static std::once_flag once;
    std::call_once(once, [] {
        Probe& probe = table_probe();
        t.add_sync("echo_text_cmd", {app::arg::text("characterId")}, [&probe](const app::Args& a) {
            ++probe.runs;
            return app::ApiResponse::success(a.text(0));
        });
        t.add_sync("echo_optional_cmd", {app::arg::opt_text("fileName")}, [&probe](const app::Args& a) {
            ++probe.runs;
            auto v = a.opt_text(0);
            return app::ApiResponse::success(v ? app::OrderedJson(*v) : app::OrderedJson("<absent>"));
        });
        t.add_sync("echo_u32_cmd", {app::arg::u32("limit")}, [&probe](const app::Args& a) {
            ++probe.runs;
            return app::ApiResponse::success(a.u32(0));
        });
        t.add_sync("two_args_cmd", {app::arg::text("sessionId"), app::arg::opt_boolean("cascade")},
                   [&probe](const app::Args& a) {
                       ++probe.runs;
                       auto c = a.opt_boolean(1);
                       return app::ApiResponse::success(app::OrderedJson{
                           {"id", a.text(0)}, {"cascade", c ? app::OrderedJson(*c) : nullptr}});
                   });
        t.add_sync("list_cmd", {app::arg::text_list("orderedIds")}, [&probe](const app::Args& a) {
            ++probe.runs;
            return app::ApiResponse::success(a.text_list(0));
        });
        t.add_sync("no_args_cmd", {}, [&probe](const app::Args&) {
            ++probe.runs;
            return app::ApiResponse::success();
        });
        t.add_sync("fails_cmd", {}, [](const app::Args&) { return app::ApiResponse::error_text(""); });
        t.add_sync("bad_utf8_cmd", {},
                   [](const app::Args&) { return app::ApiResponse::success(std::string("\xff\xfe")); });
        // Rows that throw instead of answering, in both kinds of row, with what handlers can throw.
        for (app::Runs runs : {app::Runs::Sync, app::Runs::Async}) {
            const std::string kind = runs == app::Runs::Sync ? "sync" : "async";
            t.add({"throws_runtime_" + kind + "_cmd",
                   runs,
                   {app::arg::text("why")},
                   [](const app::Args& a) -> app::ApiResponse { throw std::runtime_error(a.text(0)); }});
            t.add({"throws_bad_alloc_" + kind + "_cmd", runs, {}, [](const app::Args&) -> app::ApiResponse {
                       throw std::bad_alloc();
                   }});
            t.add({"throws_other_" + kind + "_cmd", runs, {}, [](const app::Args&) -> app::ApiResponse {
                       throw 7;
                   }});
        }
        t.add_async("async_req_cmd", {app::arg::record<Req>("req", read_req)}, [&probe](const app::Args& a) {
            ++probe.runs;
            const Req& r = a.record<Req>(0);
            return app::ApiResponse::success(app::OrderedJson{{"name", r.name}, {"count", r.count}});
        });
    });
    return t;
}

class DispatchTest : public ::testing::Test {
  protected:
    Probe& probe = table_probe();
    const app::CommandTable& table = test_table();
    void SetUp() override { probe.runs = 0; }
};

TEST_F(DispatchTest, UnknownNamesAreRejectedByTheShellLayerAndRunNothing) {
    for (const char* name :
         {"ECHO_TEXT_CMD", "Echo_text_cmd", "echo_text_cmd ", " echo_text_cmd", "", "echo_text"}) {
        auto r = call_on(table, name, Json{{"characterId", "a"}});
        EXPECT_FALSE(r.resolved) << name;
        EXPECT_EQ(r.body, app::not_found_text(name));
    }
    EXPECT_EQ(probe.runs, 0);
    // dispatch itself reports "not handled" and leaves the answer to the caller
    bool answered = false;
    EXPECT_FALSE(app::dispatch(
        table, app::Call{"nope", Json::object(), false, [&](app::Answer) { answered = true; }}));
    EXPECT_FALSE(answered);
}

TEST_F(DispatchTest, RequiredTextArgument) {
    struct Case {
        Json args;
        bool resolved;
        std::string reason;
    } cases[] = {
        {Json{{"characterId", "vexalo"}}, true, ""},
        {Json{{"characterId", "vexalo"}, {"extra", 1}}, true, ""},
        {Json::object(), false, "缺少必需的参数"},
        {Json{{"characterId", nullptr}}, false, "不能为 null"},
        {Json{{"characterId", 5}}, false, "类型错误"},
        {Json::array({"vexalo"}), false, "缺少必需的参数"},  // not an object: no keys
    };
    for (const auto& c : cases) {
        auto r = call_on(table, "echo_text_cmd", c.args);
        EXPECT_EQ(r.resolved, c.resolved) << c.args.dump();
        if (c.resolved) {
            EXPECT_EQ(r.body, R"({"ok":true,"data":"vexalo","error":null})");
        } else {
            EXPECT_NE(r.body.find("characterId"), std::string::npos) << r.body;
            EXPECT_NE(r.body.find("echo_text_cmd"), std::string::npos) << r.body;
            EXPECT_NE(r.body.find(c.reason), std::string::npos) << r.body;
        }
    }
    EXPECT_EQ(probe.runs, 2);
}

TEST_F(DispatchTest, U32AcceptsOnlyWholeNumbersInRange) {
    struct Case {
        const char* literal;
        bool ok;
    } cases[] = {{"0", true},           {"4294967295", true}, {"17", true},   {"-1", false},
                 {"4294967296", false}, {"1.5", false},       {"1.0", false}, {"1e3", false},
                 {"\"5\"", false},      {"true", false}};
    for (const auto& c : cases) {
        Json args = Json::parse(std::string("{\"limit\":") + c.literal + "}");
        auto r = call_on(table, "echo_u32_cmd", args);
        EXPECT_EQ(r.resolved, c.ok) << c.literal << " " << r.body;
        if (c.ok) {
            EXPECT_EQ(r.reply["data"].dump(), c.literal);
        } else {
            EXPECT_NE(r.body.find("limit"), std::string::npos) << r.body;
        }
    }
}

TEST_F(DispatchTest, OptionalArgumentsAbsentOrNullAreNotGiven) {
    EXPECT_EQ(call_on(table, "echo_optional_cmd", Json::object()).reply["data"], "<absent>");
    EXPECT_EQ(call_on(table, "echo_optional_cmd", Json{{"fileName", nullptr}}).reply["data"], "<absent>");
    EXPECT_EQ(call_on(table, "echo_optional_cmd", Json{{"fileName", "a.md"}}).reply["data"], "a.md");
    EXPECT_FALSE(call_on(table, "echo_optional_cmd", Json{{"fileName", 3}}).resolved);

    auto r = call_on(table, "two_args_cmd", Json{{"sessionId", "s"}, {"cascade", nullptr}});
    EXPECT_EQ(r.body, R"({"ok":true,"data":{"id":"s","cascade":null},"error":null})");
    // The first bad argument ends the routine before later ones are read.
    r = call_on(table, "two_args_cmd", Json{{"sessionId", 1}, {"cascade", "not a bool"}});
    EXPECT_FALSE(r.resolved);
    EXPECT_NE(r.body.find("sessionId"), std::string::npos);
    EXPECT_EQ(r.body.find("cascade"), std::string::npos);
}

TEST_F(DispatchTest, TextListArgument) {
    EXPECT_EQ(call_on(table, "list_cmd", Json{{"orderedIds", Json::array()}}).body,
              R"({"ok":true,"data":[],"error":null})");
    EXPECT_EQ(call_on(table, "list_cmd", Json{{"orderedIds", {"a", "b"}}}).reply["data"],
              Json::array({"a", "b"}));
    EXPECT_FALSE(call_on(table, "list_cmd", Json{{"orderedIds", {"a", 1}}}).resolved);
    EXPECT_FALSE(call_on(table, "list_cmd", Json{{"orderedIds", "a"}}).resolved);
}

TEST_F(DispatchTest, CommandWithoutArgumentsIgnoresThePayloadEvenRawBytes) {
    std::promise<app::Answer> p;
    app::submit(table,
                app::Call{"no_args_cmd", Json("garbage"), true, [&](app::Answer a) { p.set_value(a); }});
    auto a = p.get_future().get();
    EXPECT_TRUE(a.resolved);
    EXPECT_EQ(a.body, R"({"ok":true,"data":null,"error":null})");

    std::promise<app::Answer> p2;
    app::submit(table, app::Call{"echo_text_cmd", Json{{"characterId", "x"}}, true,
                                 [&](app::Answer a) { p2.set_value(a); }});
    EXPECT_FALSE(p2.get_future().get().resolved);
}

TEST_F(DispatchTest, EnvelopeShapes) {
    // A failure with an empty message keeps "" (not null); the call itself resolves.
    EXPECT_EQ(call_on(table, "fails_cmd").body, R"({"ok":false,"data":null,"error":""})");
    EXPECT_EQ(
        app::reply_body(app::ApiResponse::error_with_data("坏了", app::OrderedJson{{"reply", "x"}})).value(),
        R"({"ok":false,"data":{"reply":"x"},"error":"坏了"})");
    // An answer that cannot be serialised is rejected with the serialiser's text.
    auto r = call_on(table, "bad_utf8_cmd");
    EXPECT_FALSE(r.resolved);
    EXPECT_NE(r.body.find("序列化应答失败"), std::string::npos);
}

TEST_F(DispatchTest, PrewrittenDataIsWrittenLikeTheSameData) {
    // A reply kept as text gives the very bytes its data would, in both forms of reply.
    const app::OrderedJson values[] = {nullptr,
                                       0,
                                       "",
                                       "维萨洛 \"引号\"\n",
                                       app::OrderedJson::array(),
                                       app::OrderedJson{{"b", 1}, {"a", {1.5, false, nullptr}}}};
    for (const auto& data : values) {
        auto text = std::make_shared<const std::string>(data.dump());
        EXPECT_EQ(app::reply_body(app::ApiResponse::success_text(text)).value(),
                  app::reply_body(app::ApiResponse::success(data)).value())
            << data.dump();
        app::ApiResponse plain = app::ApiResponse::success_text(text);
        plain.plain = true;
        EXPECT_EQ(app::reply_body(plain).value(),
                  app::reply_body(app::ApiResponse::plain_value(data)).value());
    }
}

// A used-up response writes a long reply of its data in the reply's own buffer: the body is the
// same bytes as the one written from a kept response, for replies with escapes and multi-byte
// characters, wherever the reply stands among the keys, in both envelopes; text that is not
// UTF-8 is refused the same way.
TEST_F(DispatchTest, AUsedUpResponseWritesTheSameBody) {
    std::string reply;
    for (int i = 0; i < 4000; ++i) reply += "第" + std::to_string(i) + "段 \"引号\" \\ 😀\n\t\x01";
    const app::OrderedJson datas[] = {
        {{"reply", reply}, {"mode", "chat"}, {"session_id", "s\"1"}, {"model", "m1"}, {"cancelled", true}},
        {{"mode", "chat"}, {"reply", reply}, {"extra", {{"reply", "short"}}}, {"usage_prompt_tokens", 7}},
        {{"reply", reply + reply}, {"note", reply}},
        {{"reply", "short \"reply\""}, {"mode", "chat"}}};
    for (const auto& data : datas) {
        const app::ApiResponse responses[] = {app::ApiResponse::success(data),
                                              app::ApiResponse::error_with_data("停止: \"原因\"", data)};
        for (const app::ApiResponse& response : responses) {
            const std::string kept = app::reply_body(response).value();
            app::ApiResponse used = response;
            EXPECT_EQ(app::reply_body(std::move(used)).value(), kept);
        }
    }
    app::ApiResponse bad = app::ApiResponse::success(app::OrderedJson{{"reply", reply + "\xff"}});
    const std::string refused = app::reply_body(bad).error();
    EXPECT_EQ(app::reply_body(std::move(bad)).error(), refused);
}

// A reply its maker checked is written around without being read first: the body is the same
// bytes as the one written from a kept response, for long replies with escapes and multi-byte
// characters, short ones and an empty one, in both envelopes. A check that names another member or
// a length no string of the text can have is not taken at its word.
TEST_F(DispatchTest, ACheckedReplyWritesTheSameBody) {
    std::string escapes;
    for (int i = 0; i < 4000; ++i) escapes += "第" + std::to_string(i) + "段 \"引号\" \\ 😀\n\t\x01\x1f";
    const std::string replies[] = {escapes,
                                   std::string(200000, 'a'),
                                   std::string(70000, '\n'),
                                   std::string(100000, '\x02'),
                                   "short \"reply\"",
                                   ""};
    for (const std::string& reply : replies) {
        const app::OrderedJson data{{"reply", reply}, {"mode", "chat"}, {"session_id", "s\"1"}};
        const std::size_t quoted = app::OrderedJson(reply).dump().size();
        // The check as made, one naming another member, lengths no JSON string of the text can
        // have, and one of a text of another size (the reply changed after its check).
        const std::optional<app::ApiResponse::CheckedString> checks[] = {
            app::ApiResponse::CheckedString{"reply", {reply.size(), quoted}},
            app::ApiResponse::CheckedString{"mode", {reply.size(), quoted}},
            app::ApiResponse::CheckedString{"reply", {reply.size(), reply.size()}},
            app::ApiResponse::CheckedString{"reply", {reply.size(), 6 * reply.size() + 3}},
            app::ApiResponse::CheckedString{"reply", {reply.size() + 1, quoted + 6}}};
        for (const auto& check : checks) {
            for (app::ApiResponse response : {app::ApiResponse::success(data),
                                              app::ApiResponse::error_with_data("停止: \"原因\"", data)}) {
                const std::string kept = app::reply_body(response).value();
                response.checked_string = check;
                EXPECT_EQ(app::reply_body(std::move(response)).value(), kept)
                    << reply.size() << " bytes, checked " << check->key << " " << check->text.size << " "
                    << check->text.quoted_size;
            }
        }
    }
    // Text that is not UTF-8 and is not named as checked is refused as before.
    app::ApiResponse bad = app::ApiResponse::success(app::OrderedJson{{"reply", escapes + "\xff"}});
    bad.checked_string = app::ApiResponse::CheckedString{"mode", {escapes.size() + 1, escapes.size() + 3}};
    const std::string refused = app::reply_body(bad).error();
    EXPECT_EQ(app::reply_body(std::move(bad)).error(), refused);
}

TEST_F(DispatchTest, AsyncCommandIsAcceptedBeforeItsArgumentsAreRead) {
    std::promise<app::Answer> p;
    bool handled = app::dispatch(table, app::Call{"async_req_cmd", Json::object(), false,
                                                  [&](app::Answer a) { p.set_value(std::move(a)); }});
    EXPECT_TRUE(handled);  // accepted at once …
    auto a = p.get_future().get();
    EXPECT_FALSE(a.resolved);  // … then rejected from its task
    EXPECT_NE(a.body.find("req"), std::string::npos);
    EXPECT_EQ(probe.runs, 0);

    auto r = call_on(table, "async_req_cmd", Json{{"req", {{"count", 3}}}});
    EXPECT_FALSE(r.resolved);
    EXPECT_NE(r.body.find("缺少字段 name"), std::string::npos) << r.body;

    r = call_on(table, "async_req_cmd", Json{{"req", {{"name", "n"}, {"count", 3}}}});
    EXPECT_EQ(r.body, R"({"ok":true,"data":{"name":"n","count":3},"error":null})");
}

// A handler that throws answers its call with an error envelope and leaves the process and the
// dispatch workers serving: the next calls of the same rows answer too.
TEST_F(DispatchTest, AThrowingHandlerAnswersAnErrorEnvelopeAndTheProcessGoesOn) {
    struct Case {
        std::string name;
        Json args;
        std::string error;
    };
    std::vector<Case> cases;
    for (std::string kind : {"sync", "async"}) {
        cases.push_back({"throws_runtime_" + kind + "_cmd", Json{{"why", "索引越界"}},
                         "命令执行时发生内部错误: 索引越界"});
        cases.push_back(
            {"throws_bad_alloc_" + kind + "_cmd", Json::object(), "命令执行时发生内部错误: std::bad_alloc"});
        cases.push_back(
            {"throws_other_" + kind + "_cmd", Json::object(), "命令执行时发生内部错误: 未知异常"});
    }
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            auto r = call_on(table, c.name, c.args);
            ASSERT_TRUE(r.resolved) << c.name << ": " << r.body;
            EXPECT_EQ(r.body, app::OrderedJson({{"ok", false}, {"data", nullptr}, {"error", c.error}}).dump())
                << c.name;
            // Both roads the shell takes: directly and through a dispatch worker.
            std::promise<app::Answer> p;
            app::submit(table,
                        app::Call{c.name, c.args, false, [&](app::Answer a) { p.set_value(std::move(a)); }});
            auto via_worker = p.get_future().get();
            EXPECT_TRUE(via_worker.resolved);
            EXPECT_EQ(via_worker.body, r.body) << c.name;
        }
    }
    // An argument error of a throwing row is still the argument's rejection.
    auto missing = call_on(table, "throws_runtime_async_cmd", Json::object());
    EXPECT_FALSE(missing.resolved);
    EXPECT_NE(missing.body.find("why"), std::string::npos) << missing.body;
    EXPECT_EQ(call_on(table, "echo_u32_cmd", Json{{"limit", 5}}).body,
              R"({"ok":true,"data":5,"error":null})");
}

TEST_F(DispatchTest, ManyConcurrentCallsAllAnswerOnce) {
    constexpr int kCalls = 200;
    std::atomic<int> answers{0};
    std::promise<void> done;
    for (int i = 0; i < kCalls; ++i) {
        app::submit(table, app::Call{i % 2 ? "echo_u32_cmd" : "async_req_cmd",
                                     i % 2 ? Json{{"limit", i}} : Json{{"req", {{"name", "n"}}}}, false,
                                     [&](app::Answer a) {
                                         EXPECT_TRUE(a.resolved);
                                         if (++answers == kCalls) done.set_value();
                                     }});
    }
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(answers, kCalls);
}

}  // namespace
