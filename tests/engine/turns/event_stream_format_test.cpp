// The forms the event-stream format allows, through a whole streamed turn of each protocol: the
// same answer ("Hello 世界!") written with a byte-order mark, CR, CRLF and mixed line ends, CRs at
// chunk ends, JSON split over several data lines, comments and other fields inside an event, and a
// last event without its blank line. Every stream is also read by the npm package
// eventsource-parser (tests/wire/read_event_stream.mjs), and the events our reader hands out are
// the package's, trimmed, plus the last event when its blank line never came.
#include <gtest/gtest.h>

#include <filesystem>

#include "config/stores.hpp"
#include "engine/turns/provider_per_protocol.hpp"
#include "fakes/provider_fake.hpp"
#include "llm/sse.hpp"
#include "support/ipc.hpp"
#include "support/test_env.hpp"
#include "util/text.hpp"

namespace {

namespace fs = std::filesystem;
using config::types::ApiProtocol;
using nlohmann::json;

const std::string kAnswer = "Hello 世界!";

// The turn of each protocol in its plain form: events separated by a blank line, lines by LF.
std::string plain_stream(ApiProtocol protocol) {
    namespace o = fakes::openai_sse;
    namespace a = fakes::anthropic_sse;
    namespace g = fakes::gemini_sse;
    switch (protocol) {
        case ApiProtocol::OpenAI:
            return o::text("Hello ") + o::text("世界!") + o::usage(7, 3) + o::kDone;
        case ApiProtocol::Anthropic:
            return a::message_start(7, 1) +
                   fakes::sse_json({{"type", "content_block_start"},
                                    {"index", 0},
                                    {"content_block", {{"type", "text"}, {"text", ""}}}}) +
                   a::text(0, "Hello ") + a::ping() + a::text(0, "世界!") + a::block_stop(0) +
                   a::message_delta(3) + a::message_stop();
        case ApiProtocol::Gemini:
            // The last event carries text, so an event whose blank line never comes shows.
            return g::usage(7, 1) + g::text("Hello ") + g::text("世界!");
        case ApiProtocol::OpenAIResponse:
            break;
    }
    return {};
}

using Event = std::vector<std::string>;  // its lines

std::vector<Event> events_of(const std::string& plain) {
    std::vector<Event> out;
    std::string_view rest(plain);
    while (!rest.empty()) {
        std::size_t end = rest.find("\n\n");
        std::string_view block = rest.substr(0, end);
        Event e;
        while (!block.empty()) {
            std::size_t nl = block.find('\n');
            e.emplace_back(block.substr(0, nl));
            block = nl == std::string_view::npos ? std::string_view() : block.substr(nl + 1);
        }
        out.push_back(std::move(e));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    }
    return out;
}

// A JSON value cut after each "," that precedes a key: the pieces join with LF into the same value.
std::vector<std::string> split_json(const std::string& value) {
    std::vector<std::string> pieces;
    std::size_t from = 0;
    for (std::size_t at; (at = value.find(",\"", from)) != std::string::npos; from = at + 1)
        pieces.push_back(value.substr(from, at + 1 - from));
    pieces.push_back(value.substr(from));
    return pieces;
}

enum class Cuts { None, EachByte, AfterEachCr, InsideTheMark };

struct Format {
    const char* name;
    const char* mark = "";                     // before the first event
    std::vector<std::string> line_ends{"\n"};  // the line end of event i is line_ends[i % size]
    bool split_data = false;                   // each JSON payload over several data lines
    bool alternate_blank = false;              // "data:" and "data: " line by line
    bool fields_between = false;               // a comment and other fields between data lines
    bool last_without_blank = false;           // the blank line of the last event never comes
    Cuts cuts = Cuts::None;
};

const std::string kBom = "\xEF\xBB\xBF";

const Format kFormats[] = {
    {.name = "LF line ends"},
    {.name = "byte-order mark", .mark = "\xEF\xBB\xBF"},
    {.name = "byte-order mark in pieces", .mark = "\xEF\xBB\xBF", .cuts = Cuts::InsideTheMark},
    {.name = "CRLF line ends", .line_ends = {"\r\n"}},
    {.name = "CR line ends", .line_ends = {"\r"}},
    {.name = "mixed line ends", .line_ends = {"\n", "\r\n", "\r"}},
    {.name = "CR last in a chunk", .line_ends = {"\r\n"}, .cuts = Cuts::AfterEachCr},
    {.name = "JSON over several data lines", .split_data = true},
    {.name = "several data lines, CR line ends", .line_ends = {"\r"}, .split_data = true},
    {.name = "data lines with and without the blank", .split_data = true, .alternate_blank = true},
    {.name = "comment and fields between data lines", .split_data = true, .fields_between = true},
    {.name = "last event without its blank line", .last_without_blank = true},
    {.name = "one byte a chunk",
     .mark = "\xEF\xBB\xBF",
     .line_ends = {"\r\n", "\r"},
     .split_data = true,
     .cuts = Cuts::EachByte},
};

std::string render(const std::vector<Event>& events, const Format& f) {
    std::string out = f.mark;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const std::string& end = f.line_ends[i % f.line_ends.size()];
        std::size_t data_lines = 0;
        for (const std::string& line : events[i]) {
            if (line.rfind("data: ", 0) != 0) {
                out += line + end;
                continue;
            }
            std::string value = line.substr(6);
            std::vector<std::string> pieces =
                f.split_data ? split_json(value) : std::vector<std::string>{value};
            for (const std::string& piece : pieces) {
                if (f.fields_between && data_lines > 0)
                    out += ": keep-alive" + end + "event: x" + end + "id: 9" + end;
                out += (f.alternate_blank && data_lines % 2 == 1 ? "data:" : "data: ") + piece + end;
                ++data_lines;
            }
        }
        if (!(f.last_without_blank && i + 1 == events.size())) out += end;
    }
    return out;
}

std::vector<std::string> chunks_of(const std::string& stream, Cuts cuts) {
    std::vector<std::string> out;
    switch (cuts) {
        case Cuts::None:
            return {stream};
        case Cuts::EachByte:
            for (char c : stream) out.emplace_back(1, c);
            return out;
        case Cuts::InsideTheMark:
            return {stream.substr(0, 1), stream.substr(1, 1), stream.substr(2)};
        case Cuts::AfterEachCr: {
            std::size_t from = 0;
            for (std::size_t at; (at = stream.find('\r', from)) != std::string::npos; from = at + 1)
                out.push_back(stream.substr(from, at + 1 - from));
            if (from < stream.size()) out.push_back(stream.substr(from));
            return out;
        }
    }
    return out;
}

fakes::Response answer_of(const std::vector<std::string>& chunks, Cuts cuts) {
    // Pauses between the pieces that must arrive as pieces of their own; a byte a chunk may be
    // merged on the way, which the reader must take as well.
    auto gap = cuts == Cuts::AfterEachCr || cuts == Cuts::InsideTheMark ? std::chrono::milliseconds(15)
                                                                        : std::chrono::milliseconds(0);
    std::vector<fakes::Chunk> out;
    for (const auto& c : chunks) out.push_back({c, gap});
    return fakes::Response::sse(std::move(out));
}

std::string hex(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

std::vector<std::string> our_reading(const std::vector<std::string>& chunks) {
    llm::SseLineParser parser;
    std::vector<std::string> out;
    auto handler = [&](std::string_view data) {
        out.emplace_back(data);
        return llm::SseLineParser::Next::Continue;
    };
    for (const auto& c : chunks) parser.feed(c, handler);
    parser.finish(handler);
    return out;
}

// The package's data as our reader hands data out: trimmed, empty data left out.
std::vector<std::string> trimmed(const json& list) {
    std::vector<std::string> out;
    for (const auto& d : list) {
        std::string t = util::trim_copy(d.get<std::string>());
        if (!t.empty()) out.push_back(t);
    }
    return out;
}

struct Row {
    std::string name;
    ApiProtocol protocol;
    std::vector<std::string> chunks;
    Cuts cuts;
    bool open_at_end;  // the body ends without a blank line, or with a CR
};

std::vector<Row> all_rows() {
    const std::pair<const char*, ApiProtocol> protocols[] = {{"openai", ApiProtocol::OpenAI},
                                                             {"anthropic", ApiProtocol::Anthropic},
                                                             {"gemini", ApiProtocol::Gemini}};
    std::vector<Row> rows;
    for (const auto& [label, protocol] : protocols) {
        auto events = events_of(plain_stream(protocol));
        for (const Format& f : kFormats) {
            std::string stream = render(events, f);
            bool open_at_end = f.last_without_blank || stream.back() == '\r';
            rows.push_back({std::string(label) + ": " + f.name, protocol, chunks_of(stream, f.cuts), f.cuts,
                            open_at_end});
        }
    }
    return rows;
}

struct EventStreamFormat : provider_per_protocol::ProviderPerProtocol {
    // One turn answered by `answer`: its result and the text of its chunk events.
    std::pair<testing_rig::CallResult, std::string> turn(fakes::Response answer, const std::string& id) {
        fake.replace_script({std::move(answer)});
        std::size_t seen = sink->events_named("chat-stream-chunk").size();
        auto r = testing_rig::call(
            "chat_assistant_stream",
            {{"req", {{"content", "hi"}, {"mode", "chat"}, {"request_id", id}, {"session_id", "s-" + id}}}},
            std::chrono::seconds(60));
        std::string text;
        auto chunks = sink->events_named("chat-stream-chunk");
        for (std::size_t i = seen; i < chunks.size(); ++i)
            text += chunks[i].payload["chunk"].get<std::string>();
        return {r, text};
    }
};

TEST_F(EventStreamFormat, EveryFormOfTheStreamGivesTheWholeAnswer) {
    int n = 0;
    ApiProtocol current = ApiProtocol::OpenAIResponse;
    for (const Row& row : all_rows()) {
        SCOPED_TRACE(row.name);
        if (row.protocol != current) {
            use(row.protocol);
            current = row.protocol;
        }
        auto [r, text] = turn(answer_of(row.chunks, row.cuts), "r" + std::to_string(++n));
        ASSERT_TRUE(r.ok()) << r.body;
        EXPECT_EQ(r.data()["reply"], kAnswer);
        EXPECT_EQ(text, kAnswer);
    }
}

// The Responses protocol is answered in one JSON body, not streamed: a mark before it and any line
// ends inside it read the same.
TEST_F(EventStreamFormat, ResponsesBodyWithAMarkOrOtherLineEnds) {
    use(ApiProtocol::OpenAIResponse);
    const std::string body =
        "{\n  \"output\": [{\"type\": \"message\", \"content\": [{\"type\": \"output_text\", \"text\": "
        "\"Hello "
        "世界!\"}]}],\n  \"usage\": {\"input_tokens\": 7, \"output_tokens\": 3}\n}\n";
    auto with_ends = [&](const std::string& end) {
        std::string out;
        for (char c : body) out += c == '\n' ? end : std::string(1, c);
        return out;
    };
    const std::pair<const char*, std::string> cases[] = {
        {"byte-order mark", kBom + body}, {"CRLF", with_ends("\r\n")}, {"CR", with_ends("\r")}};
    int n = 0;
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        auto [r, chunk_text] = turn(fakes::Response::json(text), "resp" + std::to_string(++n));
        ASSERT_TRUE(r.ok()) << r.body;
        EXPECT_EQ(r.data()["reply"], kAnswer);
    }
}

TEST(EventStreamReference, OurEventsAreThoseOfEventsourceParser) {
    auto rows = all_rows();
    json input = {{"cases", json::array()}};
    for (const Row& row : rows) {
        json hexes = json::array();
        for (const auto& c : row.chunks) hexes.push_back(hex(c));
        input["cases"].push_back({{"name", row.name}, {"chunks", hexes}});
    }
    fs::path wire = fs::path(VEXALO_SOURCE_DIR) / "tests" / "wire";
    auto run =
        testing_rig::run_process("cd '" + wire.string() + "' && node read_event_stream.mjs", input.dump());
    ASSERT_EQ(run.status, 0) << run.err;
    json output = json::parse(run.out);
    ASSERT_EQ(output["cases"].size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const json& c = output["cases"][i];
        SCOPED_TRACE(rows[i].name);
        std::vector<std::string> ours = our_reading(rows[i].chunks);
        std::vector<std::string> reference = trimmed(c["reference"]);
        EXPECT_EQ(ours, trimmed(c["closed"]));
        // The only event the package does not hand out is a last one without its blank line.
        // The only event the package does not hand out is the last one when the body ends before
        // the package has seen its blank line: none came, or it is a CR, which the package holds
        // back until it knows whether an LF follows.
        EXPECT_EQ(ours != reference, rows[i].open_at_end);
        if (ours != reference) {
            ASSERT_FALSE(ours.empty());
            EXPECT_EQ(std::vector<std::string>(ours.begin(), ours.end() - 1), reference);
        }
        // Each event is one whole JSON value (or "[DONE]"), however its lines were written.
        for (const auto& data : ours) EXPECT_TRUE(data == "[DONE]" || json::accept(data)) << data;
    }
}

}  // namespace
