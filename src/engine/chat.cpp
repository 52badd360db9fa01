#include "engine/chat.hpp"
#include "home/home.hpp"

#include <iconv.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <limits>

#include "app/json_fields.hpp"
#include "character/character.hpp"
#include "config/protocol_parse.hpp"
#include "config/settings.hpp"
#include "config/stores.hpp"
#include "engine/conversation.hpp"
#include "engine/segments.hpp"
#include "engine/turn_bookkeeping.hpp"
#include "engine/system_prompt.hpp"
#include "engine/turn_text.hpp"
#include "file_manager/file_manager.hpp"
#include "logging/logging.hpp"
#include "session/task.hpp"
#include "stats/stat.hpp"
#include "util/read_file.hpp"
#include "util/text.hpp"
#include "util/text_limit.hpp"
#include "util/private_files.hpp"

namespace engine {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxContentChars = 20000;
constexpr std::size_t kMaxHistoryMessageChars = 4000;
constexpr std::size_t kMaxHistoryMessages = 40;
constexpr std::size_t kMaxHistoryChars = 40000;
constexpr std::size_t kMaxAttachments = 12;
constexpr std::uintmax_t kMaxAttachmentBytes = 102400;
constexpr std::uintmax_t kMaxAttachmentTotalBytes = 307200;

constexpr std::string_view kAgentRefusal =
    "当前同步聊天接口暂不支持代理工作模式。请改用流式接口 chat_assistant_stream 执行工具调用。";

std::string lossy(const fs::path& p) {
    return util::utf8_lossy(p.string());
}

}  // namespace

// ---- records ----

util::Result<ChatAssistantRequest> read_chat_assistant_request(const app::Json& value) {
    // The defaulted keys' null refusals are checked first, so that their text wins over the
    // problems of the fields before them in the table.
    if (value.is_object()) {
        app::JsonFields first(value, "ChatAssistantRequest");
        for (auto [key, expected] : {std::pair<std::string_view, std::string_view>{"mode", "a string"},
                                     {"attachments", "a sequence"},
                                     {"history", "a sequence"}})
            first.refuse_null(key, expected);
        if (!first.ok()) return first.error();
    }
    return app::read_record<ChatAssistantRequest>(value);
}

app::OrderedJson to_json(const ChatAssistantResponse& r) {
    return app::to_answer_json(r);
}

// The record is written without the reply, which is then moved into the place its key took, so
// that a long reply is never copied.
app::OrderedJson to_json(ChatAssistantResponse&& r) {
    std::string reply = std::move(r.reply);
    r.reply.clear();
    app::OrderedJson out = app::to_answer_json(r);
    out["reply"].get_ref<std::string&>() = std::move(reply);
    return out;
}

TurnOutcome TurnOutcome::succeeded(ChatAssistantResponse response) {
    return {true, std::nullopt, std::move(response)};
}

bool from_unlisted_sender(const std::optional<ChatSourceContext>& source) {
    if (!source) return false;
    if (source->sender_allowed == false) return true;
    std::string name = util::ascii_lower(util::trim(source->source.value_or("")));
    return name.ends_with("_remote") && !source->sender_allowed.value_or(false);
}

TurnOutcome TurnOutcome::failed(std::string error) {
    return {false, std::move(error), std::nullopt};
}

TurnOutcome TurnOutcome::failed_with(std::string error, ChatAssistantResponse response) {
    return {false, std::move(error), std::move(response)};
}

// ---- validation ----

util::Result<ValidatedChatInput> validate_chat_input(const ChatAssistantRequest& request) {
    ValidatedChatInput out;
    out.content = util::trim_copy(request.content);
    if (out.content.empty()) return util::err("请输入任务描述或问题");
    if (util::count_code_points(out.content) > kMaxContentChars)
        return util::err("输入内容过长，请控制在 20000 字以内");
    if (request.display_content) out.display_content = util::trim_copy(*request.display_content);
    if (out.display_content.empty()) {
        out.display_content = out.content;
    } else if (util::count_code_points(out.display_content) > kMaxContentChars) {
        return util::err("输入内容过长，请控制在 20000 字以内");
    }

    std::string mode = util::unicode_lower(request.mode);
    out.mode = mode == "chat" || mode == "dialog" ? "chat" : "agent";

    for (const HistoryMessage& m : request.history) {
        std::string role = util::ascii_lower(util::trim(m.role));
        if (role != "user" && role != "assistant") continue;
        std::string_view content = util::trim(m.content);
        if (content.empty()) continue;
        out.history.push_back({std::move(role), util::first_code_points(content, kMaxHistoryMessageChars)});
    }
    if (out.history.size() > kMaxHistoryMessages)
        out.history.erase(out.history.begin(), out.history.end() - kMaxHistoryMessages);
    std::size_t total = 0;
    std::vector<std::size_t> lengths;
    lengths.reserve(out.history.size());
    for (const HistoryMessage& m : out.history) {
        lengths.push_back(util::count_code_points(m.content));
        total += lengths.back();
    }
    std::size_t drop = 0;
    while (total > kMaxHistoryChars && drop < out.history.size()) {
        total -= std::min(total, lengths[drop]);
        ++drop;
    }
    out.history.erase(out.history.begin(), out.history.begin() + static_cast<std::ptrdiff_t>(drop));

    for (const std::string& path : request.attachments) {
        std::string trimmed = util::trim_copy(path);
        if (trimmed.empty()) continue;
        if (std::find(out.attachments.begin(), out.attachments.end(), trimmed) != out.attachments.end())
            continue;
        out.attachments.push_back(std::move(trimmed));
    }
    if (out.attachments.size() > kMaxAttachments)
        return util::err("附件数量过多：最多支持 12 个附件，请减少后重试");

    if (request.source && request.source->source && !util::is_blank(*request.source->source)) {
        const ChatSourceContext& s = *request.source;
        session::SessionSourceMetadata meta;
        meta.source = util::trim_to_max_chars(*s.source, 64);
        meta.source_label = clean_optional(s.source_label, 64);
        meta.source_platform = clean_optional(s.source_platform, 64);
        meta.source_chat_id = clean_optional(s.source_chat_id, 128);
        meta.source_message_id = clean_optional(s.source_message_id, 128);
        meta.source_event_id = clean_optional(s.source_event_id, 128);
        meta.unlisted_sender = from_unlisted_sender(request.source);
        out.source = std::move(meta);
    }

    std::string default_role = out.mode == "agent" ? "pro" : "fast";
    std::string role = request.role ? util::ascii_lower(util::trim(*request.role)) : std::string();
    if (role == "pro" || role == "strong") {
        out.role = "pro";
    } else if (role == "fast" || role == "general") {
        out.role = role;
    } else {
        out.role = default_role;
    }

    if (request.character_id && !util::is_blank(*request.character_id))
        out.character_id = util::trim_copy(*request.character_id);

    std::optional<std::string> session_id;
    if (request.session_id && !util::is_blank(*request.session_id))
        session_id = util::trim_copy(*request.session_id);
    out.session_id = VX_TRY(session::resolve_session_id(session_id));
    // A session a relayed stranger wrote in holds the stranger's words as "user" lines: an agent
    // turn would act on them with the owner's tools, so it is continued as a chat only.
    if (out.mode == "agent" && !from_unlisted_sender(request.source)) {
        if (auto info = session::get_session(out.session_id); info && info->unlisted_sender.value_or(false))
            return util::err(std::string(kUnlistedAgentRefusal));
    }
    if (out.character_id) (void)session::set_session_character_id(out.session_id, *out.character_id);
    return out;
}

std::string user_record_content(std::string_view content, const std::vector<std::string>& attachments) {
    std::string out(content);
    if (attachments.empty()) return out;
    out += "\n\n附件：";
    for (const std::string& path : attachments) {
        out += "\n• ";
        out += path;
    }
    return out;
}

// ---- working folder and attachments ----

util::Result<fs::path> ensure_session_workspace_dir(std::string_view session_id) {
    fs::path dir = home::get_vexalo_dir() / "workspace" / fs::path(std::string(session_id));
    std::error_code ec;
    util::create_private_directories(dir, ec);
    if (ec) return util::err("创建会话工作目录失败 " + lossy(dir) + ": " + ec.message());
    return dir;
}

util::Result<std::vector<fs::path>> collect_attachment_allowed_roots(
    const std::optional<fs::path>& workspace_dir) {
    auto roots = file_manager::list_effective_root_paths();
    if (!roots.ok()) return util::prefixed("读取授权目录失败: ", roots.take_error());
    std::vector<fs::path> out;
    for (const fs::path& root : *roots) file_manager::push_unique_path(out, root);
    if (workspace_dir) {
        std::error_code ec;
        fs::path canonical = fs::canonical(*workspace_dir, ec);
        file_manager::push_unique_path(out, ec ? *workspace_dir : canonical);
    }
    return out;
}

namespace {

std::string skip_note(const std::string& message) {
    return "[" + message + "，已跳过]";
}

// Whether the file's canonical path lies in one of the allowed roots (each compared canonically
// when it can be resolved).
bool inside_roots(const fs::path& canonical, const std::vector<fs::path>& roots) {
    std::vector<fs::path> resolved;
    resolved.reserve(roots.size());
    for (const fs::path& root : roots) {
        std::error_code ec;
        fs::path c = fs::canonical(root, ec);
        resolved.push_back(ec ? root : c);
    }
    return file_manager::path_in_roots(canonical, resolved);
}

// Whether the first bytes of a file already show that it is not UTF-8 text: a NUL byte, or bytes
// that are not UTF-8 apart from a character cut off at the end of the sample.
bool head_is_not_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string head(4096, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    if (head.find('\0') != std::string::npos) return true;
    for (std::size_t cut = 0; cut < 4 && cut <= head.size(); ++cut) {
        if (util::is_valid_utf8(std::string_view(head).substr(0, head.size() - cut))) return false;
    }
    return true;
}

// The text of a file that is not UTF-8 but GB18030 (GBK, GB2312): every byte decodes and no
// control character but the usual white space appears. Anything else (a NUL, an image's header,
// an invalid sequence) is not text.
std::optional<std::string> gb18030_text(const std::string& bytes) {
    if (bytes.find('\0') != std::string::npos) return std::nullopt;
    iconv_t cd = iconv_open("UTF-8", "GB18030");
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string in = bytes;
    std::string out(in.size() * 2 + 16, '\0');  // a GB18030 character never grows past twice in UTF-8
    char* src = in.data();
    std::size_t src_left = in.size();
    char* dst = out.data();
    std::size_t dst_left = out.size();
    const std::size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
    iconv_close(cd);
    if (r == static_cast<std::size_t>(-1) || src_left != 0) return std::nullopt;
    out.resize(out.size() - dst_left);
    for (unsigned char c : out)
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') || c == 0x7F) return std::nullopt;
    return out;
}

}  // namespace

std::vector<std::string> attachments_not_text(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (const std::string& given : paths) {
        std::error_code ec;
        fs::path canonical = fs::canonical(fs::path(given), ec);
        if (ec || !fs::is_regular_file(canonical, ec)) continue;
        const auto access = file_manager::check_path_access(canonical).kind;
        if (access == file_manager::AccessCheckResult::Denied || access == file_manager::AccessCheckResult::Error)
            continue;
        std::uintmax_t size = fs::file_size(canonical, ec);
        if (ec) continue;
        // The same judgement as the reading: a large file by its first bytes, a small one whole.
        if (size > kMaxAttachmentBytes) {
            if (head_is_not_text(canonical)) out.push_back(given);
            continue;
        }
        auto bytes = util::read_file(canonical);
        if (!bytes) continue;
        if (!util::is_valid_utf8(*bytes) && !gb18030_text(*bytes)) out.push_back(given);
    }
    return out;
}

util::Result<std::string> read_attachment_contents(const std::vector<std::string>& attachments,
                                                   const fs::path& workspace_dir) {
    if (attachments.empty()) return std::string();
    std::vector<std::string> blocks;
    blocks.reserve(attachments.size());
    std::uintmax_t total = 0;
    std::optional<std::vector<fs::path>> roots;  // read once, when a file first needs them

    for (const std::string& attachment : attachments) {
        fs::path path(attachment);
        std::error_code ec;
        if (!fs::is_regular_file(path, ec)) {
            blocks.push_back("[附件 " + attachment + " 无法读取]");
            continue;
        }
        fs::path canonical = fs::canonical(path, ec);
        if (ec) {
            blocks.push_back(skip_note("附件无法读取：" + lossy(path) + "，请确认文件存在且可访问"));
            continue;
        }
        std::string shown = lossy(canonical);
        file_manager::AccessCheckResult access = file_manager::check_path_access(canonical);
        if (access.kind == file_manager::AccessCheckResult::Error) {
            blocks.push_back(skip_note("读取文件权限失败: " + access.message));
            continue;
        }
        if (access.kind == file_manager::AccessCheckResult::Denied) {
            blocks.push_back(skip_note("附件未授权：" + access.message));
            continue;
        }
        if (access.kind == file_manager::AccessCheckResult::NeedsAuthorization) {
            if (!roots) {
                roots = VX_TRY(collect_attachment_allowed_roots(workspace_dir));
            }
            if (roots->empty()) {
                blocks.push_back(skip_note("未授权：尚未授权任何目录，请前往 设置 > 文件权限"));
                continue;
            }
            if (!inside_roots(canonical, *roots)) {
                blocks.push_back(
                    skip_note("附件未授权：" + shown +
                              " 不在默认授权目录/历史授权目录/会话工作目录内，请前往 设置 > 文件权限"));
                continue;
            }
        }
        std::uintmax_t size = fs::file_size(canonical, ec);
        if (ec) {
            blocks.push_back("[附件 " + shown + " 无法读取]");
            continue;
        }
        // A large image or PDF is skipped for not being text, which is its real reason; only a text
        // file is skipped for its size.
        if (size > kMaxAttachmentBytes && head_is_not_text(canonical)) {
            blocks.push_back("[附件 " + shown + " 是二进制文件，无法作为文本读取]");
            continue;
        }
        if (size > kMaxAttachmentBytes) {
            blocks.push_back("[附件 " + shown + " 文件过大 (" + std::to_string(size) + " bytes)，已跳过]");
            continue;
        }
        if (total + size > kMaxAttachmentTotalBytes) {
            blocks.push_back("[附件 " + shown + " 超出附件总大小上限 (" +
                             std::to_string(kMaxAttachmentTotalBytes) + " bytes)，已跳过]");
            continue;
        }
        auto text = util::read_utf8_file(canonical);
        if (!text) {
            // A Chinese text saved by an older editor is GB18030 (GBK): read as text all the same.
            auto bytes = util::read_file(canonical);
            auto decoded = bytes ? gb18030_text(*bytes) : std::nullopt;
            if (!decoded) {
                blocks.push_back("[附件 " + shown + " 是二进制文件，无法作为文本读取]");
                continue;
            }
            text = std::move(*decoded);
        }
        std::string file_name = canonical.filename().string();
        if (!util::is_valid_utf8(file_name)) file_name = attachment;
        blocks.push_back("<file name=\"" + file_name + "\">\n" + *text + "\n</file>");
        total += size;
    }

    std::string out = "\n\n以下是用户提供的附件内容:\n";
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (i > 0) out += "\n\n";
        out += blocks[i];
    }
    return out;
}

// ---- model route, usage and failed turns ----

std::optional<llm::ResolvedEndpoint> resolve_explicit_chat_model_endpoint(
    std::string_view requested_role, const std::optional<ChatModelBindingRequest>& binding,
    const config::types::ProviderStore& providers) {
    if (!binding) return std::nullopt;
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
    bool listed = std::any_of(provider->models.begin(), provider->models.end(),
                              [&](const config::types::ModelEntry& m) { return m.id == model_id; });
    if (!listed) return std::nullopt;
    auto key = config::settings::get_provider_api_key(provider_id);
    if (!key.ok()) return std::nullopt;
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

    auto validated = validate_chat_input(request);
    if (!validated.ok()) return TurnOutcome::failed(validated.error());
    const ValidatedChatInput& in = *validated;

    // Every ending goes through this record; it learns the working folder and the route as the
    // answer gets them. The route is still unset on the unconfigured-model ending.
    ChatEnding ending = ending_of_turn("chat_assistant", request_id, request, in);
    auto refuse = [&ending](std::string outcome, std::string error) {
        return end_chat(refused(ending, std::move(outcome), std::move(error)));
    };

    auto workspace = ensure_session_workspace_dir(in.session_id);
    if (!workspace.ok()) return refuse("workspace_error", workspace.error());
    const fs::path workspace_dir = *workspace;
    ending.project_path = lossy(workspace_dir);

    if (in.mode == "agent") {
        ending.start_task_first = true;
        return refuse("agent_requires_stream", std::string(kAgentRefusal));
    }

    auto active = config::settings::load_active_config();
    if (!active.ok()) return refuse("setup_error", "读取模型配置失败: " + active.error());
    auto providers = config::settings::load_provider_store();
    if (!providers.ok()) return refuse("setup_error", "读取模型配置失败: " + providers.error());

    std::optional<character::CharacterConfig> character;
    if (in.character_id) {
        auto found = character::get_character(*in.character_id);
        if (found.ok()) character = std::move(found).value();
    }
    RouteSources sources{.role = in.role, .request_binding = request.model_binding};
    if (character) sources.owner_binding = character_binding(*character);
    std::optional<llm::ResolvedEndpoint> route = resolve_route(sources, *providers);
    if (!route && !active->get_role_with_store(in.role, *providers).is_available(*providers)) {
        ending.outcome = "model_unconfigured";
        ending.reply = std::string(kNoModelReply);
        ending.failed = true;
        ending.usage_error = std::string(kNoModelError);
        ending.outcome_error = std::string(kNoModelError);
        return end_chat(std::move(ending));
    }
    if (route) ending.model = trimmed_non_blank(route->model_id);
    ending.endpoint = route;

    std::string hint = build_memory_query_hint(in.display_content, in.history);
    std::string system_prompt =
        build_system_prompt_for_character(in.mode, in.session_id, workspace_dir, hint, character,
                                          !from_unlisted_sender(request.source));

    auto attachment_text = read_attachment_contents(in.attachments, workspace_dir);
    if (!attachment_text.ok()) return refuse("setup_error", attachment_text.error());
    std::vector<llm::ChatMessage> messages =
        opening_conversation(std::move(system_prompt), in.history, in.content + *attachment_text);

    if (!route) return refuse("route_unresolved", std::string(kRouteUnresolved));

    auto answer = ask_model(*route, messages, AskPolicy{.streamed = false});
    if (!answer.ok()) {
        ending.outcome = "llm_error";
        ending.reply = "抱歉，调用模型时出现错误：" + answer.error();
        ending.failed = true;
        ending.usage_error = answer.error();
        ending.outcome_error = "调用模型时出现错误: " + answer.error();
        return end_chat(std::move(ending));
    }

    llm::StreamResult& reply = answer->result;
    if (answer->model) ending.model = std::move(answer->model);
    ending.outcome = "success";
    ending.assistant_extra = merge_usage_tokens_into_extra(app::Json::object(), reply.prompt_tokens,
                                                           reply.completion_tokens, ending.model);
    ending.reply = std::move(reply.content);
    ending.prompt_tokens = reply.prompt_tokens;
    ending.completion_tokens = reply.completion_tokens;
    return end_chat(std::move(ending));
}

util::Result<std::vector<std::string>> list_attachment_allowed_roots(
    const std::optional<std::string>& session_id) {
    auto lists = file_manager::load_access_lists();
    if (!lists.ok()) return util::prefixed("读取文件权限失败: ", lists.take_error());
    if (lists->allow_all_directories) return std::vector<std::string>{};
    std::optional<fs::path> workspace;
    if (session_id && !util::is_blank(*session_id)) {
        auto id = VX_TRY(session::resolve_session_id(util::trim_copy(*session_id)));
        workspace = VX_TRY(ensure_session_workspace_dir(id));
    }
    auto roots = VX_TRY(collect_attachment_allowed_roots(workspace));
    std::vector<std::string> texts;
    texts.reserve(roots.size());
    for (const fs::path& root : roots) texts.push_back(lossy(root));
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    return texts;
}

}  // namespace engine
