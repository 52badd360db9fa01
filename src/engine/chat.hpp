#pragma once
// The chat records every turn is described by (from the window, the relay or the scheduler), the
// checks every chat entry runs first, attachments and the session working folder, and the
// single-answer chat `chat_assistant` with the texts it shares with the streamed turn and the
// explicit model binding's endpoint (the route and the endings are in conversation.hpp).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.hpp"
#include "app/record.hpp"
#include "config/types.hpp"
#include "llm/llm.hpp"
#include "session/chat_source.hpp"
#include "session/session.hpp"
#include "util/json_string.hpp"
#include "util/result.hpp"

// The parts of the chat request that are session records (found by their namespace).
namespace session {

constexpr auto record_fields(app::RecordTag<HistoryMessage>) {
    using R = HistoryMessage;
    return app::table<R>("HistoryMessage", app::field<&R::role>("role"), app::field<&R::content>("content"));
}

constexpr auto record_fields(app::RecordTag<ChatSourceContext>) {
    using R = ChatSourceContext;
    return app::table<R>("ChatSourceContext", app::field<&R::source>("source"),
                         app::field<&R::source_label>("source_label"),
                         app::field<&R::source_platform>("source_platform"),
                         app::field<&R::source_chat_id>("source_chat_id"),
                         app::field<&R::source_message_id>("source_message_id"),
                         app::field<&R::source_event_id>("source_event_id"),
                         app::field<&R::sender_allowed>("sender_allowed"));
}

}  // namespace session

namespace engine {

using session::ChatSourceContext;
using session::HistoryMessage;

struct ChatModelBindingRequest {
    std::string provider_id;
    std::string protocol;  // an ApiProtocol name, interpreted when the route is chosen
    std::string model_id;
};

// A relayed turn ("…_remote") whose sender is not on the owner's list, or any turn marked as not
// listed: it speaks for a stranger, so it is built without the owner's memory.
bool from_unlisted_sender(const std::optional<ChatSourceContext>& source);
inline constexpr std::string_view kUnlistedAgentRefusal =
    "该会话来自未授权的飞书/钉钉用户，只能以 chat 模式继续，不能以 agent 模式执行";

struct ChatAssistantRequest {
    std::string content;
    // What the user typed when `content` is what the model is sent (a pet dispatch); absent: content.
    std::optional<std::string> display_content;
    std::string mode;  // empty when absent
    std::optional<std::string> role;
    std::optional<ChatModelBindingRequest> model_binding;
    std::vector<std::string> attachments;
    std::optional<std::string> session_id;
    std::optional<std::string> request_id;
    std::vector<HistoryMessage> history;
    std::optional<std::string> character_id;
    std::optional<ChatSourceContext> source;
    std::optional<bool> plan_mode;
};

struct ChatAssistantResponse {
    std::string reply;
    std::string mode;
    std::string session_id;
    std::optional<std::string> model;
    std::optional<bool> cancelled;
    std::optional<std::uint64_t> usage_prompt_tokens;
    std::optional<std::uint64_t> usage_completion_tokens;
    // Not answered: what the ending found when it read the reply (valid UTF-8, its size and the
    // length of its JSON string), so the envelope is written around it without reading it again.
    std::optional<util::CheckedText> reply_checked;
};

// How a turn or a single answer ended. `response` is set whenever something was stored (also for
// most failures, naming the stored session); `error` whenever `ok` is false.
struct TurnOutcome {
    bool ok = true;
    std::optional<std::string> error;
    std::optional<ChatAssistantResponse> response;

    static TurnOutcome succeeded(ChatAssistantResponse response);
    static TurnOutcome failed(std::string error);
    static TurnOutcome failed_with(std::string error, ChatAssistantResponse response);
};

struct ValidatedChatInput {
    std::string content;          // sent to the model
    std::string display_content;  // stored, shown and titled: what the user typed
    std::vector<HistoryMessage> history;
    std::vector<std::string> attachments;
    std::string session_id;
    std::optional<session::SessionSourceMetadata> source;
    std::optional<std::string> character_id;
    std::string mode;  // "chat" or "agent"
    std::string role;  // "general", "fast" or "pro"
};

// ---- records ----
//
// Declared once here: `req` of the chat commands is read by these tables, the answer's data is
// written by ChatAssistantResponse's, and the page's types of both are generated from them.

constexpr auto record_fields(app::RecordTag<ChatModelBindingRequest>) {
    using R = ChatModelBindingRequest;
    return app::table<R>("ChatModelBindingRequest", app::field<&R::provider_id>("provider_id"),
                         app::field<&R::protocol>("protocol"), app::field<&R::model_id>("model_id"));
}

// Unknown keys are ignored and `content` is required; `mode`, `attachments` and `history` may be
// left out but not given as null.
constexpr auto record_fields(app::RecordTag<ChatAssistantRequest>) {
    using R = ChatAssistantRequest;
    return app::table<R>(
        "ChatAssistantRequest", app::field<&R::content>("content"), app::field<&R::display_content>("display_content"),
        app::field<&R::mode>("mode").refuse_null("a string"), app::field<&R::role>("role"),
        app::field<&R::model_binding>("model_binding"), app::field<&R::attachments>("attachments").refuse_null("a sequence"),
        app::field<&R::session_id>("session_id"), app::field<&R::request_id>("request_id"),
        app::field<&R::history>("history").refuse_null("a sequence").list_refusal("invalid type: expected a sequence"),
        app::field<&R::character_id>("character_id"), app::field<&R::source>("source"),
        app::field<&R::plan_mode>("plan_mode"));
}

// Keys reply, mode, session_id, then the optional ones that are set (never null).
constexpr auto record_fields(app::RecordTag<ChatAssistantResponse>) {
    using R = ChatAssistantResponse;
    return app::table<R>("ChatAssistantResponse", app::field<&R::reply>("reply"), app::field<&R::mode>("mode"),
                         app::field<&R::session_id>("session_id"), app::field<&R::model>("model").omit_empty(),
                         app::field<&R::cancelled>("cancelled").omit_empty(),
                         app::field<&R::usage_prompt_tokens>("usage_prompt_tokens").omit_empty(),
                         app::field<&R::usage_completion_tokens>("usage_completion_tokens").omit_empty());
}

// The reader of `req` by its table, except that a null `mode`, `attachments` or `history` is
// refused before any other field's problem.
util::Result<ChatAssistantRequest> read_chat_assistant_request(const app::Json& value);

// The answer's data by its table. The rvalue form moves the reply into the record instead of
// copying it.
app::OrderedJson to_json(const ChatAssistantResponse& response);
app::OrderedJson to_json(ChatAssistantResponse&& response);

// ---- validation ----

// Checks and normalises the request; the error is the message the command answers with at once.
// Nothing is written unless every check passed; then a given character id is recorded on the
// session (a failure there is ignored).
util::Result<ValidatedChatInput> validate_chat_input(const ChatAssistantRequest& request);

// The user text stored in the session: the content, and with attachments "\n\n附件：" and one
// "• <path>" line per attachment.
std::string user_record_content(std::string_view content, const std::vector<std::string>& attachments);

// ---- working folder and attachments ----

// work/workspace/<session id>, created with its parents.
util::Result<std::filesystem::path> ensure_session_workspace_dir(std::string_view session_id);
// The folders the file-access policy allows, then the working folder, without repeats.
util::Result<std::vector<std::filesystem::path>> collect_attachment_allowed_roots(
    const std::optional<std::filesystem::path>& workspace_dir);
// The text appended to the user's message: every attachment's text in a <file> element, or a note
// saying why it was skipped. Only an unreadable allowed-roots list fails the call.
util::Result<std::string> read_attachment_contents(const std::vector<std::string>& attachments,
                                                   const std::filesystem::path& workspace_dir);
// Of `paths`, those that read_attachment_contents would skip as not text (binary, or in no
// encoding it reads), so the composer can mark them when they are added. A file the access rules
// deny, or that cannot be read, is left out: it is not read here.
std::vector<std::string> attachments_not_text(const std::vector<std::string>& paths);

// ---- model route ----

// The answer of a turn when no model is configured, the error that turn carries, and the error when
// the configured route cannot be resolved; the single answer and the streamed turn give the same.
inline constexpr std::string_view kNoModelReply =
    "已收到你的消息，但当前未配置模型。\n\n请先前往 **设置 -> 模型配置** 至少配置 General "
    "模型，完成后就能正常对话了。";
inline constexpr std::string_view kNoModelError = "未配置可用模型";
inline constexpr std::string_view kRouteUnresolved = "读取模型配置失败：无法解析可用模型路由";

// The endpoint an explicit binding names, when it resolves completely (provider, protocol endpoint,
// listed model, readable key); nothing otherwise.
std::optional<llm::ResolvedEndpoint> resolve_explicit_chat_model_endpoint(
    std::string_view requested_role, const std::optional<ChatModelBindingRequest>& binding,
    const config::types::ProviderStore& providers);

// ---- the commands ----

// One blocking model answer without tools; every problem is an answer with ok false.
TurnOutcome chat_assistant(const ChatAssistantRequest& request);

// The folders a session may attach from, sorted and unique; empty when every folder is allowed.
util::Result<std::vector<std::string>> list_attachment_allowed_roots(
    const std::optional<std::string>& session_id);

}  // namespace engine
