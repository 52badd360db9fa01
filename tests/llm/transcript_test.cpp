// Answers as the vendors send them, one file each under tests/llm/transcripts/<protocol>/, replayed
// by the loopback provider and read by the real client: event streams (".sse") for the streamed
// protocols, one JSON body (".reply") for the Responses API, which is not streamed. A file opens
// with "# " lines: "name:", optionally "conversation: <JSON list of messages>" (the default is one
// user message), then the expectations ("content", "tool_calls", "tokens <prompt|-> <completion|->",
// "error", "request <JSON pointer> <JSON value>", "request_type <SDK module> <type>"); every other
// line is sent as written, each ended by "\n". Each stream is replayed whole and cut into three
// pieces at places that fall mid-line.
//
// "request_type" checks the request body against the request type of the vendor's official Node
// SDK (tests/wire/check_request_type.mjs, on the SDK in tests/wire/node_modules).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fakes/provider_fake.hpp"
#include "llm/llm.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using config::types::ApiProtocol;
using nlohmann::json;

struct Transcript {
    fs::path file;
    ApiProtocol protocol = ApiProtocol::OpenAI;
    std::string stream;
    std::vector<std::pair<std::string, std::string>> expect;  // kind, rest of the line
    std::vector<llm::ChatMessage> conversation{llm::ChatMessage::user("hi")};
};

bool streamed(ApiProtocol protocol) {
    return protocol != ApiProtocol::OpenAIResponse;
}

// {"role", "content", "tool_calls": [{"id", "name", "arguments"}], "tool_call_id"}
std::vector<llm::ChatMessage> conversation_of(const json& list) {
    std::vector<llm::ChatMessage> out;
    for (const json& m : list) {
        llm::ChatMessage message{m.at("role"), m.value("content", ""), std::nullopt, std::nullopt};
        if (m.contains("tool_calls")) {
            std::vector<llm::ToolCall> calls;
            for (const json& c : m["tool_calls"])
                calls.push_back({c.at("id"), c.at("name"), c.at("arguments")});
            message.tool_calls = std::move(calls);
        }
        if (m.contains("tool_call_id")) message.tool_call_id = m["tool_call_id"].get<std::string>();
        out.push_back(std::move(message));
    }
    return out;
}

Transcript read_transcript(const fs::path& file, ApiProtocol protocol) {
    Transcript t{file, protocol, {}, {}};
    std::ifstream in(file);
    std::string line;
    bool header = true;
    while (std::getline(in, line)) {
        if (header && line.rfind("# ", 0) == 0) {
            std::string rest = line.substr(2);
            if (rest.rfind("name:", 0) == 0) continue;
            if (rest.rfind("conversation: ", 0) == 0) {
                t.conversation = conversation_of(json::parse(rest.substr(14)));
                continue;
            }
            if (rest.rfind("expect: ", 0) != 0) continue;
            rest = rest.substr(8);
            auto space = rest.find(' ');
            t.expect.emplace_back(rest.substr(0, space),
                                  space == std::string::npos ? "" : rest.substr(space + 1));
            continue;
        }
        header = false;
        t.stream += line + "\n";
    }
    return t;
}

std::vector<Transcript> all_transcripts() {
    const std::pair<const char*, ApiProtocol> folders[] = {{"openai", ApiProtocol::OpenAI},
                                                           {"gemini", ApiProtocol::Gemini},
                                                           {"anthropic", ApiProtocol::Anthropic},
                                                           {"responses", ApiProtocol::OpenAIResponse}};
    std::vector<Transcript> out;
    for (const auto& [folder, protocol] : folders) {
        fs::path dir = fs::path(VEXALO_SOURCE_DIR) / "tests" / "llm" / "transcripts" / folder;
        const char* extension = streamed(protocol) ? ".sse" : ".reply";
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.path().extension() == extension) files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        for (const auto& f : files) out.push_back(read_transcript(f, protocol));
    }
    return out;
}

std::string tokens_text(const std::optional<std::uint64_t>& n) {
    return n ? std::to_string(*n) : "-";
}

json calls_json(const std::vector<llm::ToolCall>& calls) {
    json out = json::array();
    for (const auto& c : calls) {
        json o = {{"id", c.id}, {"name", c.name}, {"arguments", c.arguments}};
        if (c.thought_signature) o["thought_signature"] = *c.thought_signature;
        out.push_back(o);
    }
    return out;
}

// The SDK checker's verdict on a request body: exit status 0 when it fits the type.
testing_rig::ProcessResult check_request_type(const std::string& module_and_type, const json& body) {
    fs::path wire = fs::path(VEXALO_SOURCE_DIR) / "tests" / "wire";
    return testing_rig::run_process(
        "cd '" + wire.string() + "' && node check_request_type.mjs " + module_and_type, body.dump());
}

void check(const Transcript& t, const std::vector<std::size_t>& cuts) {
    SCOPED_TRACE(t.file.filename().string() + (cuts.empty() ? " whole" : " cut"));
    fakes::ProviderFake fake;
    fake.answer(streamed(t.protocol) ? fakes::sse_split(t.stream, cuts) : fakes::Response::json(t.stream));
    llm::ResolvedEndpoint endpoint{fake.base_url(), "k1", "m1", {}, t.protocol, 0};
    std::string pieces;
    auto result = llm::call_llm_stream(
        endpoint, t.conversation, [&](const std::string& piece) { pieces += piece; }, llm::CancelReceiver());
    json request = json::parse(fake.only_request().body, nullptr, false);
    for (const auto& [kind, value] : t.expect) {
        if (kind == "request_type") {
            if (!cuts.empty()) continue;  // the request does not depend on how the answer is cut
            auto verdict = check_request_type(value, request);
            EXPECT_EQ(verdict.status, 0) << "the request does not fit " << value << ":\n" << verdict.err;
        } else if (kind == "error") {
            EXPECT_EQ(result.ok() ? "<success>" : result.error(), value);
        } else if (kind == "request") {
            auto space = value.find(' ');
            json::json_pointer at(value.substr(0, space));
            ASSERT_TRUE(request.contains(at)) << value;
            EXPECT_EQ(request.at(at), json::parse(value.substr(space + 1))) << value;
        } else {
            ASSERT_TRUE(result.ok()) << result.error();
            if (kind == "content") {
                EXPECT_EQ(result->content, json::parse(value).get<std::string>());
                EXPECT_EQ(pieces, result->content);
            } else if (kind == "tool_calls") {
                EXPECT_EQ(calls_json(result->tool_calls), json::parse(value));
            } else if (kind == "tokens") {
                EXPECT_EQ(tokens_text(result->prompt_tokens) + " " + tokens_text(result->completion_tokens),
                          value);
            } else {
                ADD_FAILURE() << "unknown expectation " << kind;
            }
        }
    }
}

TEST(Transcripts, EachVendorStreamReadsAsRecorded) {
    auto transcripts = all_transcripts();
    ASSERT_FALSE(transcripts.empty());
    for (const auto& t : transcripts) {
        ASSERT_FALSE(t.expect.empty()) << t.file;
        check(t, {});
        std::size_t n = t.stream.size();
        if (streamed(t.protocol) && n > 40) check(t, {n / 3 + 1, n / 2 + 3, n - 5});
    }
}

// The checker itself tells the forms apart: the chat-completions form of a tool history (an
// assistant's "tool_calls", role "tool") does not fit the Responses request, its Responses form does.
TEST(Transcripts, SdkRequestCheckerRefusesTheChatFormOfToolHistory) {
    const std::vector<llm::ChatMessage> history = conversation_of(json::parse(
        R"([{"role":"user","content":"读 a.txt"},
            {"role":"assistant","content":"","tool_calls":[{"id":"c1","name":"read_file","arguments":"{}"}]},
            {"role":"tool","content":"hello","tool_call_id":"c1"}])"));
    const std::string type = "openai/resources/responses/responses ResponseCreateParamsNonStreaming";
    auto chat_form = check_request_type(type, {{"model", "m1"}, {"input", llm::messages_to_openai(history)}});
    EXPECT_EQ(chat_form.status, 1) << chat_form.err;
    EXPECT_NE(chat_form.err.find("tool_calls"), std::string::npos) << chat_form.err;
    auto responses_form =
        check_request_type(type, {{"model", "m1"}, {"input", llm::messages_to_openai_responses(history)}});
    EXPECT_EQ(responses_form.status, 0) << responses_form.err;
}

}  // namespace
