#pragma once
// A turn in agent mode whose model (the provider fake, bound as the general role) answers with
// given tool calls, one per round, then a closing text; the test waits for each call's card,
// answers it and reads its result from the recorded events. Shared by the tests of hostile models.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/stores.hpp"
#include "fakes/provider_fake.hpp"
#include "support/ipc.hpp"
#include "support/test_env.hpp"

namespace tool_turn_rig {

using ToolCalls = std::vector<std::pair<std::string, app::Json>>;

inline fakes::Response model_text(const std::string& text) {
    return fakes::Response::sse(
        {{fakes::openai_sse::text(text)}, {fakes::openai_sse::usage(7, 3)}, {fakes::openai_sse::kDone}});
}

inline fakes::Response model_tool(const std::string& id, const std::string& name, const app::Json& args) {
    std::string stream = fakes::openai_sse::tool_fragment(0, id, name, args.dump());
    stream += fakes::openai_sse::usage(5, 2);
    stream += fakes::openai_sse::kDone;
    return fakes::sse_split(stream);
}

struct ToolTurn : ::testing::Test {
    // How long a turn, a call's card or its result may take. Nothing in the turn is timed here: a
    // command in the sandbox may take seconds on a loaded machine, so the rig waits as long as the
    // turn's own call may.
    static constexpr std::chrono::seconds kPatience{90};

    fakes::ProviderFake fake;
    std::shared_ptr<testing_rig::RecordingSink> sink = testing_rig::RecordingSink::install();

    void SetUp() override {
        using config::types::ApiProtocol;
        ASSERT_TRUE(config::settings::add_provider("fake", "sk-test-key-123456", ApiProtocol::OpenAI,
                                                   fake.base_url(), {config::types::ModelEntry{"m1"}}, {})
                        .ok());
        ASSERT_TRUE(config::settings::switch_role("general", "fake", ApiProtocol::OpenAI, "m1").ok());
    }

    void config(const std::string& general) {
        testing_rig::write_file(testing_rig::vexalo_root() / "config.toml", "[general]\n" + general + "\n");
    }

    // The model answers with each call in turn, one per round, then with a closing text. Call i
    // has the id `id_prefix` + i.
    std::future<testing_rig::CallResult> run_calls(const std::string& request_id, const ToolCalls& calls,
                                                   const std::string& id_prefix = "c") {
        fake.replace_script({});
        for (std::size_t i = 0; i < calls.size(); ++i)
            fake.answer(model_tool(id_prefix + std::to_string(i), calls[i].first, calls[i].second));
        fake.answer(model_text("完成"));
        return std::async(std::launch::async, [request_id] {
            return testing_rig::call("chat_assistant_stream",
                                     {{"req",
                                       {{"content", "做事"},
                                        {"mode", "agent"},
                                        {"request_id", request_id},
                                        {"session_id", "s1"}}}},
                                     kPatience);
        });
    }

    // Waits for the call's card (or its result when it asks nothing) and returns its tool-call event.
    app::Json wait_call(const std::string& call_id) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& e : sink->events_named("chat-stream-tool-call"))
                if (e.payload["call_id"] == call_id) {
                    if (!e.payload["requires_approval"].get<bool>()) return e.payload;
                    for (const auto& p : sink->events_named("chat-stream-tool-pending"))
                        if (p.payload["call_id"] == call_id) return e.payload;
                }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        ADD_FAILURE() << "no tool call " << call_id;
        return {};
    }

    void answer(const std::string& request_id, const std::string& call_id, bool approve) {
        auto r = testing_rig::call(approve ? "approve_tool_call" : "reject_tool_call",
                                   {{"requestId", request_id}, {"callId", call_id}});
        EXPECT_TRUE(r.ok()) << r.body;
    }

    app::Json result_of(const std::string& call_id) const {
        for (const auto& e : sink->events_named("chat-stream-tool-result"))
            if (e.payload["call_id"] == call_id) return e.payload;
        return {};
    }

    // The call's result event, once it has come (null when it never does in time).
    app::Json wait_result(const std::string& call_id) const {
        app::Json result = result_of(call_id);
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (result.is_null() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            result = result_of(call_id);
        }
        return result;
    }
};

}  // namespace tool_turn_rig
