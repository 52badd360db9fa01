// Streams as the vendors send them, one file each under tests/llm/transcripts/<protocol>/, replayed
// by the loopback provider and read by the real client. A file opens with "# " lines: "name:",
// then the expectations ("content", "tool_calls", "tokens <prompt|-> <completion|->", "error",
// "request <JSON pointer> <JSON value>"); every other line is sent as written, each ended by "\n".
// Each stream is replayed whole and cut into three pieces at places that fall mid-line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fakes/provider_fake.hpp"
#include "llm/llm.hpp"

namespace {

namespace fs = std::filesystem;
using config::types::ApiProtocol;
using nlohmann::json;

struct Transcript {
    fs::path file;
    ApiProtocol protocol = ApiProtocol::OpenAI;
    std::string stream;
    std::vector<std::pair<std::string, std::string>> expect;  // kind, rest of the line
};

Transcript read_transcript(const fs::path& file, ApiProtocol protocol) {
    Transcript t{file, protocol, {}, {}};
    std::ifstream in(file);
    std::string line;
    bool header = true;
    while (std::getline(in, line)) {
        if (header && line.rfind("# ", 0) == 0) {
            std::string rest = line.substr(2);
            if (rest.rfind("name:", 0) == 0) continue;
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
                                                           {"anthropic", ApiProtocol::Anthropic}};
    std::vector<Transcript> out;
    for (const auto& [folder, protocol] : folders) {
        fs::path dir = fs::path(VEXALO_SOURCE_DIR) / "tests" / "llm" / "transcripts" / folder;
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.path().extension() == ".sse") files.push_back(entry.path());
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

void check(const Transcript& t, const std::vector<std::size_t>& cuts) {
    SCOPED_TRACE(t.file.filename().string() + (cuts.empty() ? " whole" : " cut"));
    fakes::ProviderFake fake;
    fake.answer(fakes::sse_split(t.stream, cuts));
    llm::ResolvedEndpoint endpoint{fake.base_url(), "k1", "m1", {}, t.protocol, 0};
    std::string streamed;
    auto result = llm::call_llm_stream_with_endpoint(
        endpoint, {llm::ChatMessage::user("hi")}, [&](const std::string& piece) { streamed += piece; },
        llm::CancelReceiver());
    json request = json::parse(fake.only_request().body, nullptr, false);
    for (const auto& [kind, value] : t.expect) {
        if (kind == "error") {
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
                EXPECT_EQ(streamed, result->content);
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
        if (n > 40) check(t, {n / 3 + 1, n / 2 + 3, n - 5});
    }
}

}  // namespace
