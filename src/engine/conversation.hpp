#pragma once
// One conversation with a model, as every road that asks one has it (the streamed turn, the single
// answer, a pet run, the turn's summariser and the context compression): the route, resolved once
// in one order; the policy it is asked under (streamed or one blocking answer, tools offered or
// not); and, for a chat, the one ending that stores the exchange, counts its usage and answers.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/json.hpp"
#include "config/types.hpp"
#include "engine/chat.hpp"
#include "llm/llm.hpp"
#include "session/session.hpp"
#include "util/result.hpp"

namespace character {
struct CharacterConfig;
}

namespace engine {

// ---- the route ----

// Where a conversation's model comes from, in this order: the request's own binding, else the
// binding of whoever answers (a chat's character, a pet), else the fall-back: `fallback` when
// given (a pet falls back on its turn's route), otherwise the endpoint of `role`. A bound endpoint
// is counted under `role` as both its requested and effective role.
struct RouteSources {
    std::string role{};
    std::optional<ChatModelBindingRequest> request_binding = std::nullopt;
    std::optional<ChatModelBindingRequest> owner_binding = std::nullopt;
    const llm::ResolvedEndpoint* fallback = nullptr;
};

// The first source that resolves completely; nothing when none does. `providers` is read only for
// the bindings.
std::optional<llm::ResolvedEndpoint> resolve_route(const RouteSources& sources,
                                                   const config::types::ProviderStore& providers = {});

// The model binding a character's settings name (judged, like any binding, by resolve_route).
ChatModelBindingRequest character_binding(const character::CharacterConfig& character);

// ---- the opening conversation ----

// What the first request of a chat sends: the system prompt, the kept history (user and assistant
// messages only, in order) and the user's message.
std::vector<llm::ChatMessage> opening_conversation(std::string system_prompt,
                                                   const std::vector<HistoryMessage>& history,
                                                   std::string user_message);

// ---- asking the model ----

// How a conversation asks its model. Streamed: the text reaches `on_text` piece by piece and
// `cancel` stops the call; otherwise one blocking answer (no tools, no pieces, no stop). The tools
// offered are those of `tools`; none when it is null or holds nothing.
struct AskPolicy {
    bool streamed = true;
    const llm::ToolDefinitions* tools = nullptr;
    llm::TextCallback on_text = [](const std::string&) {};
    llm::CancelReceiver cancel{};  // a watch without a writer: never stopped
    llm::StreamOptions options{};
};

// The model's answer: text, tool calls and usage; for a blocking answer also the model the
// provider says answered (trimmed, nothing when blank).
struct ModelAnswer {
    llm::StreamResult result;
    std::optional<std::string> model;
};

util::Result<ModelAnswer> ask_model(const llm::ResolvedEndpoint& route,
                                    const std::vector<llm::ChatMessage>& messages, const AskPolicy& policy);

// ---- the ending of a chat ----

// One ending of a streamed turn or a single answer: what is stored, counted and answered.
struct ChatEnding {
    std::string command;  // "chat_assistant" or "chat_assistant_stream"
    std::string outcome;  // the usage record's outcome
    std::optional<std::string> request_id;
    std::optional<llm::ResolvedEndpoint> endpoint;  // the route, when one was resolved
    std::optional<ChatSourceContext> source;
    std::string session_id;
    std::string mode;
    std::string requested_role;
    std::string content;  // what the user typed
    std::vector<std::string> attachments;
    std::optional<std::string> project_path;
    std::optional<session::SessionSourceMetadata> source_metadata;
    std::optional<std::string> character_id;
    // The reply stored and answered; `assistant_extra` is stored beside it, with the failed mark
    // when `failed`.
    std::string reply;
    // Set by store_ending, which reads the reply once: its size and the length of its JSON string
    // when it is valid UTF-8. The later steps take it in place of reading the reply again, which
    // holds while the reply is not changed after the store.
    std::optional<util::CheckedText> reply_checked;
    std::optional<app::Json> assistant_extra;
    bool failed = false;
    session::Completion completion = session::Completion::MarkDone;
    // Whether storing the ending fails the session's task with the reply (a refused agent turn),
    // starting it first when the refusal came before the task was started.
    bool fail_task = false;
    bool start_task_first = false;
    std::optional<std::string> usage_error;    // the usage record's error message
    std::optional<std::string> outcome_error;  // the answer's error; none: the answer is ok
    std::optional<std::string> model;
    std::optional<std::uint64_t> prompt_tokens;
    std::optional<std::uint64_t> completion_tokens;
    bool cancelled = false;
};

// The ending of a turn of `command`, filled from its request and checked input; the outcome,
// reply, errors and what the turn learns later are set by the caller.
ChatEnding ending_of_turn(std::string command, std::optional<std::string> request_id,
                          const ChatAssistantRequest& request, const ValidatedChatInput& in);

// A refused turn: `error` is stored as the failed reply, counted and answered as the error; in
// agent mode the session's task fails with it.
ChatEnding refused(ChatEnding ending, std::string outcome, std::string error);

// The steps of an ending, in this order. A road that writes more around them (the streamed turn's
// record batch, events and trace) calls them one by one; every other road calls end_chat.
//   store: the task status of a refused agent turn, then the exchange; gives the session id. The
//          reply is lent to the stored record and stays in the ending.
//   count: the usage event (a failure to store it is logged, never returned).
//   queue: for an ok ending, the memory maintenance of the finished exchange.
//   answer: the response naming the stored session, ok or with the ending's error.
util::Result<std::string> store_ending(ChatEnding& ending);
void count_ending(ChatEnding& ending, const std::string& session_id);
void queue_ending_maintenance(const ChatEnding& ending, const std::string& session_id);
TurnOutcome answer_ending(ChatEnding&& ending, const std::string& session_id);
// The answer when the exchange could not be stored.
TurnOutcome unstored_ending(const std::string& error);

// Stores, counts, queues and answers.
TurnOutcome end_chat(ChatEnding ending);

}  // namespace engine
