// How a streamed answer is read from its body, whatever the chunks it arrives in: every recorded
// vendor stream (tests/llm/transcripts) and a stream shaped as a service sends a long answer, each
// cut into two chunks at every byte and read one byte per chunk, must read as the whole body does:
// the same text, pieces, quoted pieces, tool calls, counts and error. One byte per chunk reads every
// line through the line reader, so it is also the reference for the events read straight from a
// chunk. The bodies are read by the streamed calls' own reading (detail::read_stream_chunks); the
// transcript suite reads the same files through a loopback server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "llm/protocol.hpp"
#include "util/json_string.hpp"

namespace {

namespace fs = std::filesystem;
using config::types::ApiProtocol;
using nlohmann::json;

// Everything a read gives, written out so that two reads compare as text.
std::string read_all(ApiProtocol protocol, const std::vector<std::string_view>& chunks) {
    std::string pieces, quoted_pieces;
    bool quotes_match = true;
    llm::StreamOptions options;
    options.on_quoted_text = [&](std::string_view piece, std::string_view quoted) {
        std::string expected;
        util::append_json_string_inside(expected, piece);
        quotes_match = quotes_match && expected == quoted;
        pieces += piece;
        quoted_pieces += "|" + std::string(piece);
    };
    auto r = llm::detail::read_stream_chunks(
        protocol, chunks, {llm::ChatMessage::user("hi")},
        [&](const std::string& piece) { pieces += "|" + piece; }, options);
    std::ostringstream out;
    out << "pieces " << pieces << "\nquoted " << quoted_pieces << "\nquotes match " << quotes_match << "\n";
    if (!r) {
        out << "error " << r.error();
        return out.str();
    }
    out << "content " << r->content << "\ntokens " << (r->prompt_tokens ? std::to_string(*r->prompt_tokens) : "-")
        << " " << (r->completion_tokens ? std::to_string(*r->completion_tokens) : "-") << "\n";
    for (const auto& c : r->tool_calls)
        out << "call " << c.id << " " << c.name << " " << c.arguments << " " << c.thought_signature.value_or("-")
            << "\n";
    return out.str();
}

// The stream read whole, cut in two at every byte, and one byte per chunk: all the same.
void expect_any_chunking_reads_the_same(ApiProtocol protocol, const std::string& stream, const std::string& name) {
    const std::string whole = read_all(protocol, {stream});
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < stream.size(); ++i) bytes.push_back(std::string_view(stream).substr(i, 1));
    EXPECT_EQ(read_all(protocol, bytes), whole) << name << " one byte per chunk";
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
        const std::string_view s(stream);
        const std::string two = read_all(protocol, {s.substr(0, cut), s.substr(cut)});
        if (two != whole) {
            ADD_FAILURE() << name << " cut at " << cut << ":\n" << two << "\nwhole:\n" << whole;
            return;
        }
    }
}

// A transcript's stream: its lines after the "# " head, each ended by "\n".
std::string stream_of(const fs::path& file) {
    std::ifstream in(file);
    std::string stream, line;
    bool head = true;
    while (std::getline(in, line)) {
        if (head && line.rfind("# ", 0) == 0) continue;
        head = false;
        stream += line + "\n";
    }
    return stream;
}

std::string with_crlf(const std::string& stream) {
    std::string out;
    for (char c : stream) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

TEST(StreamChunks, EveryRecordedStreamReadsTheSameUnderAnyChunking) {
    const std::pair<const char*, ApiProtocol> folders[] = {
        {"openai", ApiProtocol::OpenAI}, {"gemini", ApiProtocol::Gemini}, {"anthropic", ApiProtocol::Anthropic}};
    int files = 0;
    for (const auto& [folder, protocol] : folders) {
        const fs::path dir = fs::path(VEXALO_SOURCE_DIR) / "tests" / "llm" / "transcripts" / folder;
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (entry.path().extension() != ".sse") continue;
            const std::string stream = stream_of(entry.path());
            expect_any_chunking_reads_the_same(protocol, stream, entry.path().filename().string());
            expect_any_chunking_reads_the_same(protocol, with_crlf(stream),
                                               entry.path().filename().string() + " (CRLF)");
            ++files;
        }
    }
    EXPECT_GE(files, 12);
}

std::string chunk_event(const std::string& quoted_content, const std::string& line_end = "\n") {
    return "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"created\":1736000000,"
           "\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" +
           quoted_content + "\"},\"logprobs\":null,\"finish_reason\":null}],\"usage\":null}" + line_end + line_end;
}

// A long answer as a service streams it: every chunk the same around its text, which holds
// Chinese, escapes the writer uses and ones it does not, damaged bytes, a lone surrogate escape (the
// event is dropped), an empty piece, a raw line break inside the text (the line ends there, and the
// event is dropped), a text long enough to be decoded in several blocks; keep-alive comments, a CRLF
// event, one with two blanks after "data:", one of two data lines, a line end that is a CR alone,
// the end mark and what follows it.
TEST(StreamChunks, AServiceShapedStreamReadsTheSameUnderAnyChunking) {
    std::string stream = ": keep-alive\n\n";
    const std::string contents[] = {"第一段", "中\\\"文\\\"\\n", "\\u00e9 \\ud83d\\ude00", "\\/ slash",
                                    "bad \xE4\xB8 cut", "\xFF", "", "raw\nbreak", "raw\rcr", "raw\r\ncrlf",
                                    "\\ud83d lone", "tab\\t ok",
                                    "末尾 \xF0\x9F\x98\x80"};
    for (int round = 0; round < 2; ++round) {
        for (const std::string& c : contents) stream += chunk_event(c);
        stream += ": keep-alive\r\n\r\n";
        stream += chunk_event("crlf 行", "\r\n");
        stream += "data:  " + chunk_event("two blanks").substr(6);
        stream += "data: {\"choices\":[{\"delta\":\ndata: {\"content\":\"two lines\"}}]}\n\n";
        // The same bytes in one data line and a line that is no field: the line reader's event is
        // the first line alone, not valid JSON, and dropped.
        stream += "data: {\"choices\":[{\"delta\":\n{\"content\":\"not two lines\"}}]}\n\n";
        stream += chunk_event("cr alone", "\r");
        stream += chunk_event("after cr");
        std::string long_text;
        for (int i = 0; i < 12; ++i) long_text += "长文本 block " + std::to_string(i) + " \\\"q\\\" \\n";
        stream += chunk_event(long_text);
    }
    const std::string ended = stream + "data: [DONE]\n\n" + chunk_event("after the end");
    expect_any_chunking_reads_the_same(ApiProtocol::OpenAI, ended, "service-shaped");
    const std::string whole = read_all(ApiProtocol::OpenAI, {ended});
    EXPECT_NE(whole.find("content 第一段中\"文\"\né 😀/ slashbad \xEF\xBF\xBD cut\xEF\xBF\xBDtab\t ok末尾 😀crlf 行"),
              std::string::npos)
        << whole;
    EXPECT_EQ(whole.find("after the end"), std::string::npos) << whole;
    EXPECT_NE(whole.find("quotes match 1"), std::string::npos) << whole;
    // Pieces of every small size: events longer than a piece are carried over many of them, with
    // escapes, characters and damaged bytes cut anywhere.
    const std::string ended_crlf = with_crlf(ended);
    const std::string whole_crlf = read_all(ApiProtocol::OpenAI, {ended_crlf});
    for (std::size_t size = 2; size <= 48; ++size) {
        for (const auto& [body, expected] :
             {std::pair{&ended, &whole}, std::pair{&ended_crlf, &whole_crlf}}) {
            std::vector<std::string_view> pieces;
            for (std::size_t at = 0; at < body->size(); at += size)
                pieces.push_back(std::string_view(*body).substr(at, size));
            EXPECT_EQ(read_all(ApiProtocol::OpenAI, pieces), *expected)
                << "pieces of " << size << (body == &ended ? "" : " (CRLF)");
        }
    }
    // Cut inside the last event, before its text and inside it: the answer is not complete.
    const std::string last = chunk_event("cut 在这里 \\ud83d\\ude00 inside the text");
    for (const std::string& cut : {stream + last.substr(0, 40), stream + last.substr(0, last.size() - 40),
                                   stream + last.substr(0, last.find("\\ude00") + 3)}) {
        expect_any_chunking_reads_the_same(ApiProtocol::OpenAI, cut, "cut");
        EXPECT_NE(read_all(ApiProtocol::OpenAI, {cut}).find("error " + std::string(llm::kStreamCutText)),
                  std::string::npos);
    }
}

// Events many times longer than the pieces they come in (a long answer sent in few events): read in
// pieces of any size they give what the line reader gives, also where a damaged byte, an escape the
// writer does not use or a character cut by the piece's end lies deep inside one.
TEST(StreamChunks, EventsLongerThanTheirPiecesReadAsTheLineReaderReadsThem) {
    std::string block;
    for (int i = 0; i < 300; ++i) block += "长段落 " + std::to_string(i) + " \\\"q\\\" \\n\\\\ ";
    const std::string texts[] = {block, block + "\xE4\xB8" + block, block + "\\/" + block,
                                 block + "\\ud83d\\ude00" + block};
    std::string stream;
    for (const std::string& text : texts) stream += chunk_event(text) + chunk_event("短");
    stream += "data: [DONE]\n\n";
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < stream.size(); ++i) bytes.push_back(std::string_view(stream).substr(i, 1));
    const std::string expected = read_all(ApiProtocol::OpenAI, bytes);
    EXPECT_NE(expected.find("content 长段落 0 \"q\" \n\\ "), std::string::npos) << expected.substr(0, 200);
    for (std::size_t size : {7u, 100u, 1000u, 4093u, 16384u}) {
        std::vector<std::string_view> pieces;
        for (std::size_t at = 0; at < stream.size(); at += size)
            pieces.push_back(std::string_view(stream).substr(at, size));
        EXPECT_EQ(read_all(ApiProtocol::OpenAI, pieces), expected) << "pieces of " << size;
    }
}

}  // namespace
