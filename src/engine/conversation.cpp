/*
 * Picks a conversation's endpoint, builds its opening messages, asks the model streamed or in one
 * blocking call, and closes a chat by storing, counting and answering it. A ChatEnding carries the
 * state between the closing steps: ending_of_turn fills it from the checked input, and refused
 * turns it into a failure. The store has to come first, since it yields the session id the later
 * steps take and sets reply_checked. answer_ending has to come last, because it moves the reply
 * out of the ending. end_chat runs the whole chain.
 */
#include "engine/conversation.hpp"

#include <cstdio>
#include <limits>

#include "character/character.hpp"
#include "engine/memory_maintenance.hpp"
#include "engine/turn_text.hpp"
#include "logging/logging.hpp"
#include "session/task.hpp"
#include "stats/stat.hpp"
#include "util/json_string.hpp"
#include "util/text.hpp"
#include "util/text_limit.hpp"
#include "util/valid_utf8.hpp"

namespace engine {

namespace {

constexpr std::string_view kChatLogTarget = "vexalo_work_lib::commands::chat";

// Clamps instead of wrapping: 4294967296 gives 4294967295, where a plain cast would give 0.
std::uint32_t saturating_u32(std::size_t n) {
    return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(n);
}

// A failure is only printed to stderr, so store_ending still goes on to record the exchange.
void start_task_or_report(const std::string& session_id, const std::string& mode, const std::string& content,
                          const std::optional<std::string>& project_path) {
    if (auto s = session::start_task(session_id, mode, content, project_path); !s) {
        std::string line = "初始化任务状态失败（session: " + session_id + "）: " + s.error() + "\n";
        std::fputs(line.c_str(), stderr);
    }
}

void fail_task_or_report(const std::string& session_id, const std::string& error) {
    if (auto s = session::fail_task(session_id, error); !s) {
        std::string line = "更新失败任务状态失败（session: " + session_id + "）: " + s.error() + "\n";
        std::fputs(line.c_str(), stderr);
    }
}

}  // namespace

// ---- the route ----

std::optional<llm::ResolvedEndpoint> resolve_route(const RouteSources& sources,
                                                   const config::types::ProviderStore& providers) {
    // The list holds pointers so that the optional bindings are not copied. A binding that does
    // not resolve falls through to the next source instead of ending the search.
    for (const std::optional<ChatModelBindingRequest>* binding :
         {&sources.request_binding, &sources.owner_binding})
        if (auto endpoint = resolve_explicit_chat_model_endpoint(sources.role, *binding, providers))
            return endpoint;
    // A given fallback ends the search, so the role's endpoint is not looked up after it.
    if (sources.fallback) return *sources.fallback;
    auto role_endpoint = llm::resolve_role_endpoint(sources.role);
    // The reason for the failure is dropped here; the caller only learns that there is no route.
    if (!role_endpoint.ok()) return std::nullopt;
    return std::move(role_endpoint).value();
}

ChatModelBindingRequest character_binding(const character::CharacterConfig& character) {
    return {character.model_provider_id, character.model_protocol, character.model_id};
}

// ---- the opening conversation ----

std::vector<llm::ChatMessage> opening_conversation(std::string system_prompt,
                                                   const std::vector<HistoryMessage>& history,
                                                   std::string user_message) {
    std::vector<llm::ChatMessage> messages;
    // Two more than the history: the system prompt before it and the new user message after it.
    messages.reserve(history.size() + 2);
    messages.push_back(llm::ChatMessage::system(std::move(system_prompt)));
    for (const HistoryMessage& m : history) {
        // The comparison is exact, so roles must arrive in lower case, as validate_chat_input
        // leaves them; a message with another role is left out.
        if (m.role == "user") {
            messages.push_back(llm::ChatMessage::user(m.content));
        } else if (m.role == "assistant") {
            messages.push_back(llm::ChatMessage::assistant(m.content));
        }
    }
    messages.push_back(llm::ChatMessage::user(std::move(user_message)));
    return messages;
}

// ---- asking the model ----

util::Result<ModelAnswer> ask_model(const llm::ResolvedEndpoint& route,
                                    const std::vector<llm::ChatMessage>& messages, const AskPolicy& policy) {
    if (!policy.streamed) {
        auto answer = VX_TRY(llm::call_llm(route, messages));
        // The blocking answer is put into the streamed shape so that callers read one type. The
        // policy's tools, callback, cancel and options have no effect on this path.
        return ModelAnswer{
            llm::StreamResult{std::move(answer.content), {}, answer.prompt_tokens, answer.completion_tokens},
            trimmed_non_blank(answer.model)};
    }
    // Static, so that the call can be given a reference without building an empty set each time.
    static const llm::ToolDefinitions kNoTools;
    auto result = VX_TRY(llm::call_llm_stream(route, messages, policy.on_text, policy.cancel,
                                              policy.tools ? *policy.tools : kNoTools, policy.options));
    return ModelAnswer{std::move(result), std::nullopt};
}

// ---- the ending of a chat ----

ChatEnding ending_of_turn(std::string command, std::optional<std::string> request_id,
                          const ChatAssistantRequest& request, const ValidatedChatInput& in) {
    ChatEnding ending;
    ending.command = std::move(command);
    ending.request_id = std::move(request_id);
    ending.source = request.source;
    ending.session_id = in.session_id;
    ending.mode = in.mode;
    ending.requested_role = in.role;
    // The display text is recorded, not the content that was validated beside it; the two differ
    // when the request brought its own display_content.
    ending.content = in.display_content;
    ending.attachments = in.attachments;
    // The cleaned metadata goes to the session record, while the raw source above serves the usage
    // event and the maintenance.
    ending.source_metadata = in.source;
    ending.character_id = in.character_id;
    return ending;
}

ChatEnding refused(ChatEnding ending, std::string outcome, std::string error) {
    ending.outcome = std::move(outcome);
    // The error is copied twice before the last use moves it.
    ending.reply = error;
    ending.usage_error = error;
    ending.outcome_error = std::move(error);
    ending.failed = true;
    ending.fail_task = ending.mode == "agent";
    // Drops what the turn had gathered to store beside its reply; store_ending then adds the
    // failed mark to nothing else.
    ending.assistant_extra = std::nullopt;
    return ending;
}

util::Result<std::string> store_ending(ChatEnding& e) {
    // Has to run before the exchange is built, which moves the reply away.
    if (e.fail_task) {
        if (e.start_task_first) start_task_or_report(e.session_id, e.mode, e.content, e.project_path);
        fail_task_or_report(e.session_id, e.reply);
    }
    // Measured while the ending still holds the reply. Moving the string out and back does not
    // change its text, so the result stays valid.
    e.reply_checked = util::check_json_text(e.reply);
    session::Exchange exchange{
        .session_id = e.session_id,
        .user_text = user_record_content(e.content, e.attachments),
        .assistant_text = std::move(e.reply),
        .assistant_text_utf8 = e.reply_checked.has_value(),
        .project_path = e.project_path,
        .source = e.source_metadata,
        .assistant_extra = e.failed ? session::with_failed_mark(std::move(e.assistant_extra))
                                    : std::move(e.assistant_extra)};
    auto stored = session::record_exchange_lending_reply(exchange, e.completion);
    // Taken back before the result is looked at, so the ending has its reply after a failed store
    // too. assistant_extra is not given back.
    e.reply = std::move(exchange.assistant_text);
    return stored;
}

void count_ending(ChatEnding& e, const std::string& session_id) {
    stats::UsageEventInput event;
    event.source = e.command;
    event.status = e.outcome;
    event.session_id = session_id;
    event.request_id = e.request_id;
    event.mode = e.mode;
    // Without a route only the requested role is known, and the provider and model fields keep
    // their defaults.
    if (e.endpoint) {
        const llm::ResolvedEndpoint& route = *e.endpoint;
        event.requested_role = route.requested_role;
        event.effective_role = route.effective_role;
        event.provider_name = route.provider_name;
        event.protocol = std::string(config::types::protocol_stored_text(route.protocol));
        event.model_id = route.model_id;
        event.base_url = route.base_url;
    } else {
        event.requested_role = e.requested_role;
    }
    event.prompt_tokens = e.prompt_tokens;
    event.completion_tokens = e.completion_tokens;
    // Counts the typed text alone, without the attachment list that user_record_content adds to
    // the stored message.
    event.user_chars = saturating_u32(util::count_code_points(e.content));
    event.assistant_chars = saturating_u32(e.reply_checked ? util::count_code_points_of_valid_utf8(e.reply)
                                                           : util::count_code_points(e.reply));
    event.attachments_count = saturating_u32(e.attachments.size());
    if (e.source) {
        const ChatSourceContext& s = *e.source;
        event.source_meta.source_name = clean_optional(s.source, 64);
        event.source_meta.source_label = clean_optional(s.source_label, 64);
        event.source_meta.source_platform = clean_optional(s.source_platform, 64);
        event.source_meta.source_chat_id = clean_optional(s.source_chat_id, 128);
        event.source_meta.source_message_id = clean_optional(s.source_message_id, 128);
        event.source_meta.source_event_id = clean_optional(s.source_event_id, 128);
    }
    event.error_message = e.usage_error;
    if (auto s = stats::record_usage_event(std::move(event)); !s)
        logging::warn(kChatLogTarget, "写入 token 统计失败: " + s.error());
}

// Reads the reply from the ending, so it has to be called before answer_ending moves it out.
void queue_ending_maintenance(const ChatEnding& e, const std::string& session_id) {
    queue_turn_maintenance(turn_maintenance(e.mode, session_id, e.content, e.reply,
                                            e.project_path.value_or(""), e.character_id, e.source));
}

TurnOutcome answer_ending(ChatEnding&& e, const std::string& session_id) {
    ChatAssistantResponse response;
    response.reply = std::move(e.reply);
    response.mode = e.mode;
    response.session_id = session_id;
    response.model = std::move(e.model);
    if (e.cancelled) response.cancelled = true;
    response.usage_prompt_tokens = e.prompt_tokens;
    response.usage_completion_tokens = e.completion_tokens;
    response.reply_checked = e.reply_checked;
    // The error text decides between the two answers, not the failed flag, which only affects what
    // is stored.
    if (e.outcome_error) return TurnOutcome::failed_with(std::move(*e.outcome_error), std::move(response));
    return TurnOutcome::succeeded(std::move(response));
}

TurnOutcome unstored_ending(const std::string& error) {
    return TurnOutcome::failed("保存会话失败: " + error);
}

TurnOutcome end_chat(ChatEnding ending) {
    auto stored = store_ending(ending);
    // After a failed store nothing is counted or queued, and the answer carries no response.
    if (!stored.ok()) return unstored_ending(stored.error());
    count_ending(ending, *stored);
    // A cancelled ending is still counted and answered, but its exchange is not handed to the
    // maintenance.
    if (!ending.outcome_error && !ending.cancelled) queue_ending_maintenance(ending, *stored);
    return answer_ending(std::move(ending), *stored);
}

}  // namespace engine
