/*
 * Serves scripted answers to whatever request arrives and builds the server-sent events those
 * answers are made of. A test joins event strings from the protocol namespaces, turns them into a
 * Response with sse_split, and queues it with answer or replace_script. The catch-all route then
 * takes responses from the front of the script, which mutex_ guards against the test changing it
 * meanwhile. The event helpers hold no state, so their order and completeness are up to the test.
 */
#include "fakes/provider_fake.hpp"

#include <gtest/gtest.h>

namespace fakes {

using nlohmann::json;

ProviderFake::ProviderFake() {
    server_.route("*", "*", [this](const RecordedRequest&) {
        std::lock_guard lock(mutex_);
        // An unscripted request gets a 500 rather than a wait, so the client under test sees a
        // failure at once.
        if (script_.empty()) return Response::text("no answer scripted", 500);
        Response r = script_.front();
        // The last entry is kept: with A and B queued, three requests receive A, B and B.
        if (script_.size() > 1) script_.erase(script_.begin());
        return r;
    });
}

void ProviderFake::answer(Response response) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(response));
}

void ProviderFake::replace_script(std::vector<Response> answers) {
    std::lock_guard lock(mutex_);
    script_ = std::move(answers);
}

RecordedRequest ProviderFake::only_request() const {
    auto all = requests();
    // EXPECT_EQ does not end the function, so the next line must cope with an empty list; with
    // several requests the first is returned.
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? RecordedRequest{} : all.front();
}

std::string sse_data(const std::string& payload) {
    return "data: " + payload + "\n\n";
}
std::string sse_json(const json& payload) {
    // dump() without an indent gives a single line and escapes newlines inside strings, so the
    // payload fits one data line. It throws on invalid UTF-8, so a character is to be split with
    // sse_split, not by passing half of it as a piece.
    return sse_data(payload.dump());
}

// Cuts are offsets from the start of the stream, in ascending order and no larger than its size.
// Cuts {3, 5} on 8 bytes give chunks of 3, 2 and 3 bytes; no cuts give one chunk.
Response sse_split(const std::string& stream, const std::vector<std::size_t>& cuts,
                   std::chrono::milliseconds gap) {
    std::vector<Chunk> chunks;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        chunks.push_back({stream.substr(from, cut - from), gap});
        from = cut;
    }
    chunks.push_back({stream.substr(from), gap});
    return Response::sse(std::move(chunks));
}

namespace openai_sse {
std::string text(const std::string& piece) {
    return sse_json(json{{"choices", {{{"index", 0}, {"delta", {{"content", piece}}}}}}});
}
std::string tool_fragment(std::optional<int> index, std::optional<std::string> id,
                          std::optional<std::string> name, std::optional<std::string> arguments) {
    // Starting from an object makes a fragment without fields {} instead of null. "function"
    // appears only once a name or arguments are set.
    json f = json::object();
    if (index) f["index"] = *index;
    if (id) f["id"] = *id;
    if (name) f["function"]["name"] = *name;
    if (arguments) f["function"]["arguments"] = *arguments;
    return sse_json(json{{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {f}}}}}}}});
}
std::string usage(int prompt_tokens, int completion_tokens) {
    return sse_json(
        json{{"choices", json::array()},
             {"usage", {{"prompt_tokens", prompt_tokens}, {"completion_tokens", completion_tokens}}}});
}
}  // namespace openai_sse

namespace anthropic_sse {
std::string message_start(int input_tokens, int output_tokens) {
    return "event: message_start\n" +
           sse_json(json{
               {"type", "message_start"},
               {"message", {{"usage", {{"input_tokens", input_tokens}, {"output_tokens", output_tokens}}}}}});
}
std::string text(int index, const std::string& piece) {
    return "event: content_block_delta\n" +
           sse_json(json{{"type", "content_block_delta"},
                         {"index", index},
                         {"delta", {{"type", "text_delta"}, {"text", piece}}}});
}
std::string tool_start(int index, const std::string& id, const std::string& name, const json& input) {
    return sse_json(
        json{{"type", "content_block_start"},
             {"index", index},
             {"content_block", {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}}}});
}
// The fragment travels as a JSON string, so it need not be valid JSON by itself.
std::string input_fragment(int index, const std::string& partial_json) {
    return sse_json(json{{"type", "content_block_delta"},
                         {"index", index},
                         {"delta", {{"type", "input_json_delta"}, {"partial_json", partial_json}}}});
}
std::string block_stop(int index) {
    return sse_json(json{{"type", "content_block_stop"}, {"index", index}});
}
std::string message_delta(int output_tokens) {
    return sse_json(json{{"type", "message_delta"},
                         {"delta", {{"stop_reason", "end_turn"}}},
                         {"usage", {{"output_tokens", output_tokens}}}});
}
std::string message_stop() {
    return "event: message_stop\n" + sse_json(json{{"type", "message_stop"}});
}
std::string ping() {
    return "event: ping\n" + sse_json(json{{"type", "ping"}});
}
}  // namespace anthropic_sse

namespace gemini_sse {
std::string parts(const json& parts) {
    // Indexing a null json value turns it into an object, so the nested keys need no setup.
    json candidate;
    candidate["content"]["role"] = "model";
    candidate["content"]["parts"] = parts;
    json event;
    event["candidates"] = json::array({candidate});
    return sse_json(event);
}
std::string text(const std::string& piece) {
    json part;
    part["text"] = piece;
    return parts(json::array({part}));
}
std::string usage(int prompt_tokens, int candidates_tokens) {
    json event;
    event["usageMetadata"]["promptTokenCount"] = prompt_tokens;
    event["usageMetadata"]["candidatesTokenCount"] = candidates_tokens;
    return sse_json(event);
}
}  // namespace gemini_sse

}  // namespace fakes
