// The single-answer chat and the explicit model binding's endpoint.
#include "engine/chat.hpp"
#include "home/home.hpp"

#include <algorithm>

#include "character/character.hpp"
#include "config/protocol_parse.hpp"
#include "config/settings.hpp"
#include "config/stores.hpp"
#include "engine/conversation.hpp"
#include "engine/segments.hpp"
#include "engine/system_prompt.hpp"
#include "engine/turn_bookkeeping.hpp"
#include "engine/turn_text.hpp"
#include "logging/logging.hpp"
#include "session/task.hpp"
#include "stats/stat.hpp"
#include "util/text.hpp"

namespace engine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAgentRefusal =
    "当前同步聊天接口暂不支持代理工作模式。请改用流式接口 chat_assistant_stream 执行工具调用。";

// A path may hold bytes that are not UTF-8, so this text is for the record only; file access keeps
// using the fs::path itself.
std::string chat_path_text(const fs::path& p) {
    return util::utf8_lossy(p.string());
}

}  // namespace

// ---- model route, usage and failed turns ----

std::optional<llm::ResolvedEndpoint> resolve_explicit_chat_model_endpoint(
    std::string_view requested_role, const std::optional<ChatModelBindingRequest>& binding,
    const config::types::ProviderStore& providers) {
    // Resolution is all or nothing: each check that fails gives nullopt with no reason attached,
    // so a caller can't tell a missing binding from a stale one.
    if (!binding) return std::nullopt;
    // Ids are trimmed and then compared exactly: " p1 " finds the provider "p1", while an id of
    // spaces only counts as no binding. The protocol text is handed to its parser untrimmed.
    std::string provider_id = util::trim_copy(binding->provider_id);
    std::string model_id = util::trim_copy(binding->model_id);
    if (provider_id.empty() || model_id.empty()) return std::nullopt;
    std::optional<config::types::ApiProtocol> protocol = config::types::parse_api_protocol(binding->protocol);
    if (!protocol) return std::nullopt;
    auto provider = std::find_if(providers.providers.begin(), providers.providers.end(),
                                 [&](const config::types::ProviderConfig& p) { return p.id == provider_id; });
    if (provider == providers.providers.end()) return std::nullopt;
    auto endpoint =
        std::find_if(provider->endpoints.begin(), provider->endpoints.end(),
                     [&](const config::types::ProtocolEndpoint& e) { return e.protocol == *protocol; });
    if (endpoint == provider->endpoints.end()) return std::nullopt;
    // A model id the provider's own list lacks is refused here, so a binding that outlived its
    // model entry yields no endpoint.
    bool listed = std::any_of(provider->models.begin(), provider->models.end(),
                              [&](const config::types::ModelEntry& m) { return m.id == model_id; });
    if (!listed) return std::nullopt;
    // The key is read last, once provider, protocol and model have all matched; its read error is
    // dropped like the other mismatches.
    auto key = config::settings::get_provider_api_key(provider_id);
    if (!key.ok()) return std::nullopt;
    // Both roles get the requested one, because the binding names its model directly and no other
    // role stands in. The strings are owned by the result, so it doesn't depend on the store or
    // the view passed in.
    return llm::ResolvedEndpoint{.base_url = endpoint->base_url,
                                 .api_key = std::move(key).value(),
                                 .model_id = model_id,
                                 .custom_headers = provider->custom_headers,
                                 .protocol = *protocol,
                                 .proxy_scope = 0,
                                 .provider_name = provider->name,
                                 .requested_role = std::string(requested_role),
                                 .effective_role = std::string(requested_role)};
}

// ---- the single-answer chat ----

TurnOutcome chat_assistant(const ChatAssistantRequest& request) {
    std::optional<std::string> request_id;
    if (request.request_id) request_id = trimmed_non_blank(*request.request_id);

    // A rejected request returns directly, before an ending exists. `in` refers into `validated`,
    // which therefore has to live until the function returns.
    auto validated = validate_chat_input(request);
    if (!validated.ok()) return TurnOutcome::failed(validated.error());
    const ValidatedChatInput& in = *validated;

    // Every ending goes through this record; it learns the working folder and the route as the
    // answer gets them. The route is still unset on the unconfigured-model ending.
    ChatEnding ending = ending_of_turn("chat_assistant", request_id, request, in);
    // The lambda holds `ending` by reference, so a refusal carries whatever was filled in up to
    // the moment it is called; set fields before calling it.
    auto refuse = [&ending](std::string outcome, std::string error) {
        return end_chat(refused(ending, std::move(outcome), std::move(error)));
    };

    auto workspace = ensure_session_workspace_dir(in.session_id);
    if (!workspace.ok()) return refuse("workspace_error", workspace.error());
    const fs::path workspace_dir = *workspace;
    ending.project_path = chat_path_text(workspace_dir);

    if (in.mode == "agent") {
        // This has to be set before refuse(), which reads the ending at once. The folder step
        // comes earlier, so this refusal already carries the project path.
        ending.start_task_first = true;
        return refuse("agent_requires_stream", std::string(kAgentRefusal));
    }

    auto active = config::settings::load_active_config();
    if (!active.ok()) return refuse("setup_error", "读取模型配置失败: " + active.error());
    auto providers = config::settings::load_provider_store();
    if (!providers.ok()) return refuse("setup_error", "读取模型配置失败: " + providers.error());

    std::optional<character::CharacterConfig> character;
    if (in.character_id) {
        // A character that can't be loaded is no error: the answer goes on without its model
        // binding, and the prompt builder receives an empty character.
        auto found = character::get_character(*in.character_id);
        if (found.ok()) character = std::move(found).value();
    }
    RouteSources sources{.role = in.role, .request_binding = request.model_binding};
    if (character) sources.owner_binding = character_binding(*character);
    std::optional<llm::ResolvedEndpoint> route = resolve_route(sources, *providers);
    // A missing route ends here only if the role has no available model either. If the role does
    // look available, the turn continues and is refused below as "route_unresolved".
    if (!route && !active->get_role_with_store(in.role, *providers).is_available(*providers)) {
        ending.outcome = "model_unconfigured";
        ending.reply = std::string(kNoModelReply);
        ending.failed = true;
        ending.usage_error = std::string(kNoModelError);
        ending.outcome_error = std::string(kNoModelError);
        return end_chat(std::move(ending));
    }
    // Set before the model is asked, so that an "llm_error" ending names the model too.
    if (route) ending.model = trimmed_non_blank(route->model_id);
    ending.endpoint = route;

    // The hint is built from what the user typed, not from `content`, which may differ from it.
    std::string hint = build_memory_query_hint(in.display_content, in.history);
    std::string system_prompt =
        build_system_prompt_for_character(in.mode, in.session_id, workspace_dir, hint, character,
                                          !from_unlisted_sender(request.source));

    // The attachment text joins only the message sent to the model; without attachments it is
    // empty and the content goes out unchanged.
    auto attachment_text = read_attachment_contents(in.attachments, workspace_dir);
    if (!attachment_text.ok()) return refuse("setup_error", attachment_text.error());
    std::vector<llm::ChatMessage> messages =
        opening_conversation(std::move(system_prompt), in.history, in.content + *attachment_text);

    // Reached with no route only when the role looked available above. An attachment failure is
    // reported ahead of this one, since the attachments are read first.
    if (!route) return refuse("route_unresolved", std::string(kRouteUnresolved));

    auto answer = ask_model(*route, messages, AskPolicy{.streamed = false});
    if (!answer.ok()) {
        // One error takes three forms: for "timeout" the reply is an apology ending in it,
        // usage_error is the bare "timeout", and outcome_error puts a short prefix before it.
        ending.outcome = "llm_error";
        ending.reply = "抱歉，调用模型时出现错误：" + answer.error();
        ending.failed = true;
        ending.usage_error = answer.error();
        ending.outcome_error = "调用模型时出现错误: " + answer.error();
        return end_chat(std::move(ending));
    }

    llm::StreamResult& reply = answer->result;
    // The model named by the answer replaces the route's, and this must happen before the extra
    // data is built, which takes ending.model.
    if (answer->model) ending.model = std::move(answer->model);
    ending.outcome = "success";
    ending.assistant_extra = merge_usage_tokens_into_extra(app::Json::object(), reply.prompt_tokens,
                                                           reply.completion_tokens, ending.model);
    // `reply` refers into `answer`, so the text is moved out rather than copied; don't read
    // reply.content after this.
    ending.reply = std::move(reply.content);
    ending.prompt_tokens = reply.prompt_tokens;
    ending.completion_tokens = reply.completion_tokens;
    return end_chat(std::move(ending));
}

}  // namespace engine
