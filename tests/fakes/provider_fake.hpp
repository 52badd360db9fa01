#pragma once
// A loopback model provider for the four wire protocols. Every request is recorded; answers come
// from a per-test script (one Response per request, the last one repeating), and the helpers
// below write the event lines of each protocol so a test can cut them into chunks exactly where
// it wants (mid-line, mid-character).
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/http_server.hpp"

namespace fakes {

class ProviderFake {
  public:
    ProviderFake();

    std::string base_url() const { return server_.base_url(); }
    int port() const { return server_.port(); }

    // Queues the answer of the next request; when the queue is down to one, it repeats.
    void answer(Response response);
    // Drops what is left of the script, the repeating last answer too, and queues `answers`: the
    // script of a further turn in the same test.
    void replace_script(std::vector<Response> answers);

    std::vector<RecordedRequest> requests() const { return server_.requests(); }
    // The only request so far (fails the test when there is not exactly one).
    RecordedRequest only_request() const;
    std::size_t connection_count() const { return server_.connection_count(); }
    HttpServer& server() { return server_; }

  private:
    HttpServer server_;
    mutable std::mutex mutex_;
    std::vector<Response> script_;
};

// "data: <payload>\n\n"
std::string sse_data(const std::string& payload);
std::string sse_json(const nlohmann::json& payload);

// An event stream answer: `stream` cut into chunks at the given byte offsets, each chunk written
// after `gap` (the first one too).
Response sse_split(const std::string& stream, const std::vector<std::size_t>& cuts = {},
                   std::chrono::milliseconds gap = std::chrono::milliseconds(0));

namespace openai_sse {
std::string text(const std::string& piece);
// One tool-call fragment; absent fields are left out.
std::string tool_fragment(std::optional<int> index, std::optional<std::string> id,
                          std::optional<std::string> name, std::optional<std::string> arguments);
std::string usage(int prompt_tokens, int completion_tokens);
inline const std::string kDone = "data: [DONE]\n\n";
}  // namespace openai_sse

namespace anthropic_sse {
std::string message_start(int input_tokens, int output_tokens);
std::string text(int index, const std::string& piece);
std::string tool_start(int index, const std::string& id, const std::string& name,
                       const nlohmann::json& input);
std::string input_fragment(int index, const std::string& partial_json);
std::string block_stop(int index);
std::string message_delta(int output_tokens);
std::string message_stop();
std::string ping();
}  // namespace anthropic_sse

namespace gemini_sse {
// One response-shaped event whose first candidate carries these parts.
std::string parts(const nlohmann::json& parts);
std::string text(const std::string& piece);
std::string usage(int prompt_tokens, int candidates_tokens);
}  // namespace gemini_sse

}  // namespace fakes
