// The event-line reader: chunk boundaries, character boundaries and the lines it skips.
#include <gtest/gtest.h>

#include "llm/sse.hpp"
#include "util/text.hpp"

namespace {

using llm::SseLineParser;

std::vector<std::string> feed_all(const std::vector<std::string>& chunks, SseLineParser* keep = nullptr) {
    SseLineParser local;
    SseLineParser& parser = keep ? *keep : local;
    std::vector<std::string> out;
    auto handler = [&](std::string_view p) {
        out.emplace_back(p);
        return SseLineParser::Next::Continue;
    };
    for (const auto& c : chunks) parser.feed(c, handler);
    if (!keep) parser.finish(handler);
    return out;
}

TEST(SseLineParser, FramingRules) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::string> payloads;
    } cases[] = {
        {"line split across chunks", {"data: {\"a\"", ":1}\n\n"}, {"{\"a\":1}"}},
        {"CRLF endings", {"data: one\r\n\r\ndata: two\r\n"}, {"one", "two"}},
        {"comments, event, id and retry lines", {": ping\nevent: x\nid: 1\nretry: 5\ndata: y\n"}, {"y"}},
        {"data without the blank", {"data:{\"a\":1}\n"}, {"{\"a\":1}"}},
        {"data without the blank, split after the colon", {"data:", "x\r\n"}, {"x"}},
        {"field names are whole", {"database: x\ndata2: y\nevent:data: z\n"}, {}},
        {"bare data marker without the blank", {"data:\r\n"}, {}},
        {"payload trimmed", {"data:    padded  \t\n"}, {"padded"}},
        {"last line without line break", {"data: a\n", "data: b"}, {"a"}},
        {"bare data marker", {"data: \n"}, {}},
        {"leading white space before data", {"   data: z\n"}, {"z"}},
    };
    for (const auto& c : cases) EXPECT_EQ(feed_all(c.chunks), c.payloads) << c.name;
}

// The event-stream format's own cases: where lines end, how data lines make one event, the mark
// at the start. Each stream is also read one byte per chunk, which must change nothing.
TEST(SseLineParser, EventStreamFormatRules) {
    struct Case {
        const char* name;
        std::string stream;
        std::vector<std::string> payloads;
    } cases[] = {
        {"byte-order mark at the start",
         "\xEF\xBB\xBF"
         "data: a\n\n",
         {"a"}},
        {"only one byte-order mark is dropped",
         "\xEF\xBB\xBF\xEF\xBB\xBF"
         "data: a\n\ndata: b\n\n",
         {"b"}},
        {"a mark later in the stream is data",
         "data: a\n\ndata: \xEF\xBB\xBF"
         "b\n\n",
         {"a",
          "\xEF\xBB\xBF"
          "b"}},
        {"data lines joined with LF", "data: {\"a\":\ndata: 1}\n\n", {"{\"a\":\n1}"}},
        {"one blank after the colon removed", "data: a\ndata:  x\ndata:y\n\n", {"a\n x\ny"}},
        {"CR ends lines", "data: a\r\rdata: b\r\r", {"a", "b"}},
        {"mixed line ends", "data: a\r\n\rdata: b\n\r\ndata: c\r\n\n", {"a", "b", "c"}},
        {"CR then LF is one line end", "data: a\r\ndata: b\r\n\r\n", {"a\nb"}},
        {"comment and other fields inside an event",
         "data: a\n: note\nevent: e\nid: 7\ndata: b\n\n",
         {"a\nb"}},
        {"field without a colon", "data: a\ndata\ndata: b\n\n", {"a\n\nb"}},
        {"empty data is not handed out", "data:\n\ndata: \n\ndata: a\n\n", {"a"}},
        {"event without its blank line at the end", "data: a\n\ndata: b\ndata: c\n", {"a", "b\nc"}},
        {"last line without a line end is dropped", "data: a\n\ndata: b", {"a"}},
        {"CR at the very end ends the last line", "data: a\r", {"a"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(feed_all({c.stream}), c.payloads) << c.name;
        std::vector<std::string> bytes;
        for (char ch : c.stream) bytes.emplace_back(1, ch);
        EXPECT_EQ(feed_all(bytes), c.payloads) << c.name << " (byte by byte)";
    }
}

// A CR that ends a chunk has ended its line: the LF opening the next chunk is its pair, not a
// blank line that would end the event early.
TEST(SseLineParser, CrAtTheEndOfAChunkWaitsForTheNextByte) {
    EXPECT_EQ(feed_all({"data: a\r", "\ndata: b\r", "\n\r", "\n"}), std::vector<std::string>{"a\nb"});
    EXPECT_EQ(feed_all({"data: a\r", "\r"}), std::vector<std::string>{"a"});
    EXPECT_EQ(feed_all({"\xEF", "\xBB",
                        "\xBF"
                        "data: a\r",
                        "", "\n", "\n"}),
              std::vector<std::string>{"a"});
}

TEST(SseLineParser, CharacterSplitAcrossChunksArrivesIntact) {
    std::string zhong = "\xE4\xB8\xAD";  // 中
    for (std::size_t cut = 7; cut <= 8; ++cut) {
        std::string line = "data: " + zhong + "\n";
        EXPECT_EQ(feed_all({line.substr(0, cut), line.substr(cut)}), std::vector<std::string>{zhong}) << cut;
    }
    // One byte per chunk.
    std::string line = "data: " + zhong + "文\n";
    std::vector<std::string> bytes;
    for (char c : line) bytes.emplace_back(1, c);
    EXPECT_EQ(feed_all(bytes), std::vector<std::string>{zhong + "文"});
}

TEST(SseLineParser, InvalidBytesBecomeReplacementCharacters) {
    EXPECT_EQ(feed_all({"data: a\xFF"
                        "b\xC3(\n"}),
              std::vector<std::string>{"a\xEF\xBF\xBD"
                                       "b\xEF\xBF\xBD("});
}

// Damaged UTF-8 repaired as the event-stream rules say: each maximal part of a sequence that a
// valid one could start with becomes one U+FFFD, and so does each byte that no sequence starts with.
std::string repaired(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        const std::size_t len = b < 0x80                 ? 1
                                : b >= 0xC2 && b <= 0xDF ? 2
                                : b >= 0xE0 && b <= 0xEF ? 3
                                : b >= 0xF0 && b <= 0xF4 ? 4
                                                         : 0;
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        const unsigned lo = b == 0xE0 ? 0xA0 : b == 0xF0 ? 0x90 : 0x80;
        const unsigned hi = b == 0xED ? 0x9F : b == 0xF4 ? 0x8F : 0xBF;
        std::size_t j = i + 1;
        for (; j < i + len && j < s.size(); ++j) {
            const auto c = static_cast<unsigned char>(s[j]);
            if (c < (j == i + 1 ? lo : 0x80u) || c > (j == i + 1 ? hi : 0xBFu)) break;
        }
        if (j == i + len) {
            out.append(s.substr(i, len));
        } else {
            out += "\xEF\xBF\xBD";
        }
        i = j;
    }
    return out;
}

// Long data lines of Chinese, emoji and damaged bytes (a lone continuation, a cut sequence, a
// surrogate, bytes never allowed), cut into pieces of every size so that characters and damage
// fall across piece edges: each line arrives as the whole line with its damage replaced.
TEST(SseLineParser, LongLinesCutAnywhereArriveAsTheWholeLineRepaired) {
    const std::string words[] = {
        "流式输出", " text ",     "\xF0\x9F\x98\x80", "\x80", "模型\xE4\xB8", "\xED\xA0\x80",
        "\xFF\xC0", "表格 | a |", "\xF4\x90\x80\x80", "é"};
    std::vector<std::string> lines;
    for (std::size_t length : {40u, 1000u, 20000u}) {
        for (bool damaged : {false, true}) {
            std::string line;
            for (std::size_t i = 0; line.size() < length; ++i) {
                const std::string& w = words[i % std::size(words)];
                if (damaged || util::is_valid_utf8(w)) line += w;
            }
            lines.push_back(line);
        }
    }
    std::string stream;
    std::vector<std::string> expected;
    for (const std::string& line : lines) {
        stream += "data: " + line + "\n\n";
        expected.push_back(repaired(line));
    }
    for (std::size_t piece : {1u, 2u, 3u, 5u, 16u, 31u, 4096u, 16384u}) {
        std::vector<std::string> chunks;
        for (std::size_t at = 0; at < stream.size(); at += piece) chunks.push_back(stream.substr(at, piece));
        ASSERT_EQ(feed_all(chunks), expected) << piece;
    }
}

TEST(SseLineParser, StopDropsTheRestOfTheBuffer) {
    SseLineParser parser;
    std::vector<std::string> seen;
    auto handler = [&](std::string_view p) {
        seen.emplace_back(p);
        return p == "stop" ? SseLineParser::Next::Stop : SseLineParser::Next::Continue;
    };
    EXPECT_EQ(parser.feed("data: a\n\ndata: stop\n\ndata: after\n\ndata: part", handler),
              SseLineParser::Next::Stop);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "stop"}));
    EXPECT_EQ(parser.buffered(), 0u);
}

}  // namespace

namespace {

// Any cutting of a stream into chunks hands out the same payloads as the whole stream, and what
// stays buffered is exactly the unfinished last line.
TEST(SseLineParser, ChunkingNeverChangesThePayloads) {
    std::string stream;
    for (int i = 0; i < 3000; ++i) {
        stream += i % 7 == 0 ? ": keep-alive\r\n\r\n" : "";
        stream += (i % 2 ? "data: " : "data:") + std::string("中文 piece ") + std::to_string(i) +
                  std::string(static_cast<std::size_t>(i % 97), 'x') + (i % 3 ? "\r\n\r\n" : "\n\n");
    }
    const std::string tail = "data: unfinished";
    stream += tail;
    std::vector<std::string> whole = feed_all({stream});
    ASSERT_EQ(whole.size(), 3000u);
    for (std::size_t size : {1u, 5u, 64u, 4096u, 70000u}) {
        std::vector<std::string> chunks;
        for (std::size_t at = 0; at < stream.size(); at += size) chunks.push_back(stream.substr(at, size));
        SseLineParser parser;
        EXPECT_EQ(feed_all(chunks, &parser), whole) << size;
        EXPECT_EQ(parser.buffered(), tail.size()) << size;
    }
}

}  // namespace

namespace {

// Bad bytes anywhere (a stray continuation byte, a lead byte cut by a line break, an overlong form,
// a character cut at the very end of a line) read the same under any chunking as the stream
// decoded in one piece and then split into lines.
TEST(SseLineParser, BadBytesReadTheSameUnderAnyChunking) {
    const char* bad[] = {"\x80", "\xE4\xB8", "\xC0\xAF", "\xF0\x9F\x98", "\xED\xA0\x80", "\xFF"};
    std::string stream;
    for (int i = 0; i < 400; ++i) {
        stream += "data: 中" + std::to_string(i) + bad[i % 6] + "x";
        if (i % 5 == 0) stream += bad[(i / 5) % 6];  // just before the line break
        stream += i % 2 ? "\r\n\r\n" : "\n\n";
    }
    std::string decoded;
    llm::append_utf8_lossy(decoded, stream);
    std::vector<std::string> expected;
    for (std::size_t at = 0, nl; (nl = decoded.find('\n', at)) != std::string::npos; at = nl + 1) {
        std::string_view line = std::string_view(decoded).substr(at, nl - at);
        if (auto payload = llm::sse_data_payload(util::trim(line))) expected.emplace_back(*payload);
    }
    ASSERT_EQ(expected.size(), 400u);
    for (std::size_t size : {1u, 2u, 3u, 7u, 211u, 100000u}) {
        std::vector<std::string> chunks;
        for (std::size_t at = 0; at < stream.size(); at += size) chunks.push_back(stream.substr(at, size));
        SseLineParser parser;
        EXPECT_EQ(feed_all(chunks, &parser), expected) << size;
        EXPECT_EQ(parser.buffered(), 0u) << size;
    }
}

}  // namespace

namespace {

// Events of several data lines, short and long, with and without the blank after the colon, a
// "data" field without a colon and an empty value among them: under any chunking each arrives
// joined as in the whole stream, also when its first line was pieced together from several
// chunks, and the data of an event whose blank line has not come counts as buffered, nothing more.
TEST(SseLineParser, DataLinesPiecedFromChunksJoinAsInTheWholeStream) {
    const std::string long_value(5000, 'v');
    const std::vector<std::vector<std::string>> events = {
        {"data: a"},
        {"data:b", "data: c"},
        {"data: " + long_value, "data:", "data: 末"},
        {"data", "data: after-no-colon"},
        {"data: " + long_value + "中", "data: " + long_value},
        {"data:  two blanks"},
    };
    std::string stream;
    std::vector<std::string> expected;
    for (const auto& lines : events) {
        std::string joined;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            stream += lines[i] + (i % 2 ? "\r\n" : "\n");
            std::string_view value = lines[i];
            value.remove_prefix(std::min<std::size_t>(value.size(), 5));
            if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            if (i > 0) joined += '\n';
            joined += value;
        }
        stream += "\n";
        expected.emplace_back(util::trim(joined));
    }
    const std::string open_event = "data: " + long_value + "\ndata: xyz\n";
    stream += open_event;
    ASSERT_EQ(feed_all({stream}).size(), expected.size() + 1);  // finish() hands out the open event
    for (std::size_t size : {1u, 3u, 7u, 100u, 4999u, 5006u, 16384u}) {
        std::vector<std::string> chunks;
        for (std::size_t at = 0; at < stream.size(); at += size) chunks.push_back(stream.substr(at, size));
        SseLineParser parser;
        EXPECT_EQ(feed_all(chunks, &parser), expected) << size;
        EXPECT_EQ(parser.buffered(), long_value.size() + 1 + 3) << size;
    }
}

}  // namespace
