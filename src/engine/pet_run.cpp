// One `call_pet` call: set-up, the pet's model rounds with its own tool calls and questions, and
// the reply stored in the pet's session.
#include <chrono>
#include <unordered_set>

#include "clarification/clarification.hpp"
#include "engine/chat.hpp"
#include "engine/conversation.hpp"
#include "engine/events.hpp"
#include "engine/pet_tool.hpp"
#include "engine/turn_bookkeeping.hpp"
#include "engine/tool_approval.hpp"
#include "engine/tool_run.hpp"
#include "logging/logging.hpp"
#include "session/session.hpp"
#include "util/text.hpp"
#include "util/text_limit.hpp"

namespace engine {

namespace {

using Clock = std::chrono::steady_clock;
using llm::ChatMessage;

// Runs one `call_pet` call from its argument JSON to a tool result, blocking the caller until the
// pet is done. The arguments and the pet are checked first, then a loop asks the model: tool calls
// go through PetRun and their results return to the conversation, a question waits for the user,
// and any other text ends the loop. PetRun holds what the tool calls share: the request, the
// offered tool names and the execution context. The final reply is stored in the pet's session and
// returned as JSON, while a stop or a failure returns early without storing it.
constexpr std::string_view kPetLogTarget = "vexalo_work_lib::commands::global_config";
constexpr std::size_t kHistoryLimit = 12;
// Counts model rounds with tool calls, not single calls: one round may hold several.
constexpr std::uint64_t kMaxToolRounds = 15;
constexpr std::uint32_t kMaxQuestions = 3;
// The timeout message in execute_call_pet_tool spells this out as five minutes, so the two change
// together.
constexpr auto kQuestionWait = std::chrono::seconds(300);
constexpr std::string_view kStopped = "本次执行已停止，宠物调用已取消";

// The arguments as sent; trimming and length limits are applied later in execute_call_pet_tool.
struct CallPetToolArguments {
    std::string pet_id;
    std::string task;
    std::optional<std::string> context;
};

// Reports the first problem found as an error text. Unknown keys are ignored, and a null `context`
// counts as absent.
util::Result<CallPetToolArguments> read_arguments(std::string_view text) {
    // With the last argument false, bad JSON gives a discarded value instead of an exception.
    app::Json doc = app::Json::parse(text, nullptr, false);
    if (doc.is_discarded()) return util::err("参数不是有效的 JSON");
    if (!doc.is_object()) return util::err("参数应为 JSON 对象");
    CallPetToolArguments out;
    // Both required fields are checked for presence and type here, so the reads after the loop
    // cannot throw.
    for (const char* key : {"pet_id", "task"}) {
        auto it = doc.find(key);
        if (it == doc.end()) return util::err(std::string("缺少字段 `") + key + "`");
        if (!it->is_string()) return util::err(std::string("字段 `") + key + "` 应为字符串");
    }
    out.pet_id = doc["pet_id"].get<std::string>();
    out.task = doc["task"].get<std::string>();
    if (auto it = doc.find("context"); it != doc.end() && !it->is_null()) {
        if (!it->is_string()) return util::err("字段 `context` 应为字符串");
        out.context = it->get<std::string>();
    }
    return out;
}

// Builds the prompt from fixed lines, then the pet's description and own rules when they are not
// blank. `has_tools` must match the real offer: without tools the pet is told to put whole files
// into its reply. The [PET_CLARIFY] marker named here has to stay the one
// extract_pet_clarification looks for, or questions would pass as final text.
std::string system_prompt(const character::pets::PetAgentItem& pet, bool has_tools) {
    std::vector<std::string> lines{
        "你是维萨洛的宠物子 Agent「" + pet.name + "」(ID: " + pet.id + ")。",
        "你在独立宠物上下文中工作，只需专注当前子任务并直接产出可执行结论。",
        has_tools ? "你拥有工具能力，可以读写文件、执行命令、搜索网络等。请善用工具完成任务，但注意效率，避免"
                    "不必要的工具调用。"
                    "完成任务后直接输出最终文本结果。"
                  : "当前没有可用工具。你只能返回纯文本结果。如果任务涉及创建文件，请直接在回复中输出完整文件"
                    "内容，由主流程负"
                    "责保存。",
        "输出要求：先给结论，再给关键依据与下一步建议；避免冗长寒暄。",
        "澄清提问：当任务信息不足或存在歧义时，你可以向用户提问。将问题放在 "
        "[PET_CLARIFY]你的问题[/PET_CLARIFY] "
        "标记中。标记外可以包含你已有的分析。每次只问一个核心问题。只在确实需要时才提问，不要为了提问而提问"
        "。",
    };
    if (std::string d = util::trim_copy(pet.description); !d.empty()) lines.push_back("职责说明：" + d);
    if (std::string p = util::trim_copy(pet.system_prompt); !p.empty()) lines.push_back("附加规则：" + p);
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
}

// The state shared by the tool calls of one run. It keeps references to the request and the pet,
// so it must not outlive them. For each call the order is emit_call, run, emit_result, because the
// record being updated is found as the last one in the list.
struct PetRun {
    const PetToolCallRequest& req;
    const character::pets::PetAgentItem& pet;
    std::unordered_set<std::string> offered;
    tools::ToolExecutionContext context;

    // Announces the call before any check, so a call that is refused later still shows up and gets
    // its result.
    void emit_call(const llm::ToolCall& call) const {
        req.sink->event("chat-stream-pet-tool-call",
                        app::to_answer_json(PetToolCallEvent{req.request_id, req.call_id, pet.id, call.id,
                                                             call.name, call.arguments}));
        if (req.sub_tools != nullptr) {
            // Anything other than an array is replaced by an empty one, as the records are
            // appended.
            if (!req.sub_tools->is_array()) *req.sub_tools = app::Json::array();
            req.sub_tools->push_back({{"toolCallId", call.id},
                                      {"toolName", call.name},
                                      {"toolArguments", call.arguments},
                                      {"status", "executing"},
                                      {"requiresApproval", false}});
        }
    }

    // The record of the call being run (the last one announced), if records are kept.
    app::Json* current_record() const {
        if (req.sub_tools == nullptr || !req.sub_tools->is_array() || req.sub_tools->empty()) return nullptr;
        // The address is good only until the next append. Calls run one after another, so
        // emit_call adds a new record only after the last use of this one.
        return &req.sub_tools->back();
    }

    // The event and the record get the output cut to 2000 characters; `result` itself stays whole
    // for the message the model reads.
    void emit_result(const llm::ToolCall& call, const tools::ToolResult& result) const {
        PetToolResultEvent e{req.request_id, req.call_id, pet.id, call.id, call.name, result.success,
                             truncate_text_with_notice(result.output, 2000, "\n...[截断]"), result.error};
        // Sent before the record is filled, because filling it moves the output out of `e`.
        req.sink->event("chat-stream-pet-tool-result", app::to_answer_json(e));
        if (app::Json* record = current_record()) {
            (*record)["status"] = "done";
            (*record)["success"] = result.success;
            (*record)["output"] = std::move(e.output);
            (*record)["error"] = result.error ? app::Json(*result.error) : app::Json(nullptr);
        }
    }

    // The pet acts for the turn: its call passes the turn's access check and approval. Nothing when
    // the call may run; otherwise the failure it gets (`stopped` set when the turn was stopped).
    // `once_paths`: what the approval allows for this call only.
    std::optional<tools::ToolResult> gate(const llm::ToolCall& call, std::size_t index, bool& stopped,
                                          std::optional<std::string>& card_id,
                                          std::vector<std::filesystem::path>& once_paths) const {
        // Relative paths and commands are judged against the run's context, the same one the tool
        // later executes with. An access error ends the call at once, with no card shown.
        tools::ToolPathAccessRequirement access =
            tools::detect_tool_path_access_requirement(call.name, call.arguments, context);
        if (access.kind == tools::ToolPathAccessRequirement::Error)
            return tools::ToolResult::fail(access.message);
        const bool force = access.kind == tools::ToolPathAccessRequirement::NeedsAuthorization;
        const PetToolPolicy& policy = req.policy;
        const std::filesystem::path folder =
            command_folder_of(call.name, call.arguments, context.working_directory);
        // Without a card `card_id` stays empty, which later tells run that there is none to close.
        if (!tool_call_needs_user_approval(req.request_id, call.name, call.arguments, policy.approval_mode,
                                           policy.general, force, folder))
            return std::nullopt;
        // The card the user answers: named after the turn's call_pet call and the pet's own call.
        const std::string approval_id =
            "pet-" + req.call_id + "-" + (call.id.empty() ? std::to_string(index + 1) : call.id);
        // Directories are put up for granting only when the access check asked for authorization;
        // otherwise the answer covers just the call.
        const std::vector<std::filesystem::path> grant_dirs =
            force ? access.directories : std::vector<std::filesystem::path>{};
        // The card uses the turn's ordinary tool-call event under its own id. For a `call_pet` id
        // "c7" and a pet call without an id at index 0, that id is "pet-c7-1".
        req.sink->event("chat-stream-tool-call",
                        to_json(ToolCallEvent{
                            req.request_id, approval_id, call.name, call.arguments, true,
                            approval_card_reason(call.name, call.arguments, policy.approval_mode, access)}));
        card_id = approval_id;
        app::Json* record = current_record();
        if (record != nullptr) (*record)["requiresApproval"] = true;
        ApprovalWait wait =
            await_tool_approval(*req.sink, req.request_id, approval_id, call.name, call.arguments, grant_dirs,
                                policy.approval_timeout_secs, req.cancel, folder);
        // Closes the card and marks the record. The seconds are given only for a timeout and are
        // null for the other reasons.
        auto rejected = [&](const char* reason, std::optional<std::uint64_t> secs) {
            if (record != nullptr) (*record)["approval"] = reason;
            req.sink->event("chat-stream-tool-rejected", to_json(ToolRejectedEvent{
                                                       req.request_id, approval_id, reason, secs}));
        };
        // A refusal or a timeout gives the pet a failed result and the run goes on, so it can try
        // another way. Only a stop sets `stopped`, which ends the whole run. An unexpected value
        // is handled as a stop, never as an approval.
        switch (wait) {
            case ApprovalWait::Approved:
                if (record != nullptr) (*record)["approval"] = "approved";
                // Handed out through the parameter, not written to `context`, so the next call
                // does not inherit these paths.
                if (force) once_paths = access.once_paths;
                return std::nullopt;
            case ApprovalWait::Rejected:
                rejected("user_rejected", std::nullopt);
                return tools::ToolResult::fail("用户拒绝了此工具调用");
            case ApprovalWait::TimedOut:
                rejected("timeout", policy.approval_timeout_secs);
                return tools::ToolResult::fail("审批超时（" + std::to_string(policy.approval_timeout_secs) +
                                               " 秒），系统已自动拒绝此工具调用");
            case ApprovalWait::Stopped:
            default:
                rejected("cancelled", std::nullopt);
                stopped = true;
                return tools::ToolResult::fail("本次执行已停止，工具调用已取消");
        }
    }

    // Refuses by kind of tool, then by the offer, then through gate, and only then executes. A
    // refused call returns before anything runs, and its card, if one was shown, has already been
    // closed by gate.
    tools::ToolResult run(const llm::ToolCall& call, std::size_t index, bool& stopped) {
        const tools::ToolRow* row = tools::find_tool(call.name);
        // An unknown name is taken as a Pool tool and so reaches the offer check below, which
        // refuses it unless it was offered.
        const tools::ToolRun run_by = row != nullptr ? row->run_by : tools::ToolRun::Pool;
        // Keeps a pet from starting another pet, and so from recursing through `call_pet`.
        if (run_by == tools::ToolRun::Pet) return tools::ToolResult::fail("宠物不能嵌套调用其他宠物");
        if (run_by == tools::ToolRun::PlanList || run_by == tools::ToolRun::Clarification)
            return tools::ToolResult::fail("宠物不支持 " + call.name + " 工具");
        // Only what the pet was offered runs: the offer carries the turn's tool permission.
        if (!offered.contains(call.name)) return tools::ToolResult::fail(refused_tool_text(call.name));
        std::optional<std::string> card_id;
        std::vector<std::filesystem::path> once_paths;
        if (auto refused = gate(call, index, stopped, card_id, once_paths)) return *refused;
        tools::ToolResult result;
        if (is_async_runner_tool(call.name)) {
            // An approval card was answered yes, or the mode asks nothing.
            const bool local_approved = card_id.has_value() || req.policy.approval_mode == "auto_all";
            result = run_async_runner_tool(req.app, call.name, call.arguments, local_approved);
        } else {
            // A copy, so the one-time paths and the approval mark end with this call. The cancel
            // flag is held by shared pointer, so the copy still looks at the same flag.
            tools::ToolExecutionContext call_context = context;
            call_context.once_allowed_paths = std::move(once_paths);
            call_context.approved_on_card = card_id.has_value();
            // A tool that timed out is logged, but its outcome still carries a result, which goes
            // back to the pet like any other.
            ToolRunOutcome outcome = run_blocking_tool(call.name, call.arguments, call_context, req.cancel);
            if (outcome.end == ToolRunEnd::TimedOut)
                logging::warn(kPetLogTarget, "宠物工具执行超过硬超时限制（60秒），自动取消",
                              {{"tool", call.name}});
            result = std::move(outcome.result);
        }
        // The approval card the user answered closes with the outcome.
        if (card_id)
            req.sink->event("chat-stream-tool-result",
                            to_json(ToolResultEvent{req.request_id, *card_id, call.name, result.success,
                                                    result.output, result.error}));
        return result;
    }
};

tools::ToolResult failure(std::string text) {
    return tools::ToolResult::fail(std::move(text));
}

}  // namespace

// Tries the pet's own model binding and gives the main endpoint as fallback; when no route
// resolves at all, the main endpoint is used directly, so a pet always gets one.
llm::ResolvedEndpoint resolve_pet_tool_endpoint(const std::string& role, const character::pets::PetAgentItem& pet,
                                                const config::types::ProviderStore& providers,
                                                const llm::ResolvedEndpoint& main_endpoint) {
    RouteSources sources{.role = role,
                         .owner_binding = ChatModelBindingRequest{pet.model_provider_id, pet.model_protocol,
                                                                  pet.model_id},
                         .fallback = &main_endpoint};
    return resolve_route(sources, providers).value_or(main_endpoint);
}

// Every problem comes back as a failed tool result with a text. Until a pet is found, nothing is
// sent to the page and nothing is stored.
tools::ToolResult execute_call_pet_tool(const PetToolCallRequest& req) {
    auto args = read_arguments(req.arguments);
    if (!args.ok()) return failure("call_pet 参数解析失败: " + args.error());
    // The requested id and the pets' ids go through the same normalization before they are
    // compared. Emptiness is tested after it, so an id that normalizes to nothing cannot match a
    // pet.
    const std::string lookup = normalize_pet_lookup_id(args->pet_id);
    if (lookup.empty()) return failure("call_pet 参数 pet_id 不能为空");
    // Cut to 4000 characters; a task of blanks only becomes empty and is refused below.
    const std::string task = util::trim_to_max_chars(args->task, 4000);
    if (task.empty()) return failure("call_pet 参数 task 不能为空");
    const std::string context = args->context ? util::trim_to_max_chars(*args->context, 4000) : std::string();
    const character::pets::PetAgentItem* pet = nullptr;
    for (const character::pets::PetAgentItem& p : req.pets) {
        // The first enabled match wins. A disabled pet is passed over and gives the same message
        // as an unknown one.
        if (p.enabled && normalize_pet_lookup_id(p.id) == lookup) {
            pet = &p;
            break;
        }
    }
    if (pet == nullptr) return failure("未找到可用宠物: " + lookup);

    // Built from the matched pet's own id, not from the spelling the model sent.
    const std::string pet_session = build_pet_tool_session_id(req.session_id, pet->id);
    const llm::ResolvedEndpoint endpoint =
        resolve_pet_tool_endpoint(req.role, *pet, req.providers, req.main_endpoint);
    const llm::ToolDefinitions offer = pet_tools_json(endpoint.protocol, req.policy.turn_access);

    PetRun run{req, *pet, {}, {}};
    // Filled from the same access setting as the offer, so run accepts exactly these names.
    // Without an offer the set stays empty and every tool call is refused.
    if (offer)
        for (const auto& t : pet_tool_definitions(req.policy.turn_access)) run.offered.insert(t.name);
    run.context.working_directory = req.policy.working_directory;
    // One flag serves all calls of the run; the loop lowers it before each of them.
    run.context.cancel_flag = std::make_shared<std::atomic<bool>>(false);

    std::vector<ChatMessage> conversation{ChatMessage::system(system_prompt(*pet, offer.has_value()))};
    // Earlier exchanges go between the system prompt and the new task. They are read before this
    // call stores anything, so the task does not show up twice.
    for (ChatMessage& m : collect_pet_tool_history_messages(pet_session, kHistoryLimit))
        conversation.push_back(std::move(m));
    std::string task_message = "子任务：" + task;
    if (!context.empty()) task_message += "\n补充上下文：" + context;
    task_message +=
        "\n请直接返回可给主流程使用的最终文本结果。如果信息不足无法完成任务，使用 "
        "[PET_CLARIFY]...[/PET_CLARIFY] 向用户提问。";
    conversation.push_back(ChatMessage::user(std::move(task_message)));

    std::uint64_t tool_rounds = 0;
    std::uint32_t questions = 0;
    std::string final_text;
    for (;;) {
        auto answer = ask_model(endpoint, conversation, AskPolicy{.tools = &offer, .cancel = req.cancel});
        if (!answer.ok()) {
            // A stop may surface as some other error of the request, so the token is asked as well
            // as the error's kind.
            if (answer.kind() == util::ErrorKind::Cancelled || req.cancel.get())
                return failure(std::string(kStopped));
            return failure("宠物执行失败: " + answer.error());
        }
        llm::StreamResult& round = answer->result;
        if (!round.tool_calls.empty()) {
            // Incremented before the comparison: rounds 1 to 15 run their tools, and the 16th
            // makes 16 > 15, so its calls are dropped and its text becomes the reply with the
            // notice added.
            if (++tool_rounds > kMaxToolRounds) {
                final_text = util::trim_copy(round.content) + "\n\n[已达到宠物工具调用上限，停止继续调用]";
                break;
            }
            if (req.cancel.get()) return failure(std::string(kStopped));
            // The message with the calls must come before their results, since each tool message
            // answers one of them by id.
            conversation.push_back(ChatMessage::assistant_with_tool_calls(round.content, round.tool_calls));
            for (std::size_t i = 0; i < round.tool_calls.size(); ++i) {
                const llm::ToolCall& call = round.tool_calls[i];
                // Checked again before each call, so a stop during one call keeps the rest of the
                // round from starting.
                if (req.cancel.get()) return failure(std::string(kStopped));
                run.emit_call(call);
                // A flag left raised by an earlier call would otherwise cancel this one too.
                run.context.cancel_flag->store(false);
                bool stopped = false;
                tools::ToolResult result = run.run(call, i, stopped);
                run.emit_result(call, result);
                ChatMessage tool;
                tool.role = "tool";
                tool.content = tool_message_content(result);
                tool.tool_call_id = call.id;
                conversation.push_back(std::move(tool));
                // Acted on only after emit_result, so the call is closed on the page and in its
                // record before the run ends.
                if (stopped) return failure(std::string(kStopped));
            }
            continue;
        }
        std::string text = util::trim_copy(round.content);
        // Once three questions have been asked, the text is no longer searched for one, and
        // whatever the pet writes next is its final answer.
        std::optional<std::string> question =
            questions < kMaxQuestions ? extract_pet_clarification(text) : std::optional<std::string>();
        if (!question) {
            final_text = std::move(text);
            break;
        }
        ++questions;
        // The whole text is kept, with any analysis outside the marker, so the user's reply
        // follows the question in the conversation.
        conversation.push_back(ChatMessage::assistant(text));
        const std::string key = clarification::pet_clarification_key(req.request_id, req.call_id);
        CancelWaiter waiter(req.cancel);
        // Registered before the event goes out, so that an answer given at once already finds its
        // key.
        clarification::register_pet_clarification(key, waiter.notifier());
        req.sink->event("chat-stream-pet-clarification",
                        app::to_answer_json(PetClarificationEvent{req.request_id, req.call_id, pet->id, pet->name,
                                                                  *question}));
        std::optional<std::string> reply;
        // Ends on an answer, a stop or the deadline, and returns true only for a stop. The
        // predicate may run several times; an answer already taken is kept and not fetched again.
        // The deadline is a fixed point in time, so wake-ups in between do not lengthen the wait.
        const bool stopped = waiter.wait_until(Clock::now() + kQuestionWait, [&] {
            if (!reply) reply = clarification::take_pet_response(key);
            return reply.has_value();
        });
        if (stopped) {
            // Leaving without an answer, here or on the timeout below, drops the registered key so
            // it does not outlive the question.
            clarification::cleanup_pet_key(key);
            return failure("本次执行已停止，宠物澄清已取消");
        }
        if (!reply) {
            clarification::cleanup_pet_key(key);
            return failure("宠物澄清请求超时（5分钟），用户未回复");
        }
        // The answer goes in as a user message and the loop asks the model again. The question and
        // answer are also stored right away, so they stay in the pet's session even when the run
        // fails later; a failed store is ignored.
        conversation.push_back(
            ChatMessage::user("用户回复：" + *reply +
                              "\n\n请基于用户的回复继续完成任务。如果信息仍然不足，可以继续使用 "
                              "[PET_CLARIFY]...[/PET_CLARIFY] 提问。"));
        (void)session::record_exchange({.session_id = pet_session,
                                        .user_text = "[宠物澄清] " + *question,
                                        .assistant_text = "[用户回复] " + *reply,
                                        .project_path = std::nullopt,
                                        .source = std::nullopt,
                                        .assistant_extra = std::nullopt},
                                       session::Completion::MarkDone);
    }

    // Blank text becomes a fixed placeholder, so the turn never gets an empty reply; longer text
    // is cut to 8000 characters. The same string is stored and returned.
    std::string reply = util::is_blank(final_text)
                            ? std::string("（宠物未返回文本结果）")
                            : truncate_text_with_notice(final_text, 8000, "\n...[宠物回传过长，已截断]");
    // Rebuilt without the closing instructions of `task_message`, which were meant for this run's
    // model only and would otherwise come back in later history.
    std::string stored_task = "子任务：" + task;
    if (!context.empty()) stored_task += "\n补充上下文：" + context;
    (void)session::record_exchange(
        {.session_id = pet_session,
         .user_text = stored_task,
         .assistant_text = reply,
         .project_path = std::nullopt,
         .source = std::nullopt,
         .assistant_extra = std::nullopt},
        session::Completion::MarkDone);
    app::OrderedJson payload;
    payload["pet_id"] = pet->id;
    payload["pet_name"] = pet->name;
    payload["pet_session_id"] = pet_session;
    payload["model"] = endpoint.model_id;
    payload["reply"] = reply;
    // Writing the JSON throws when a string is not valid UTF-8. That becomes a failed result,
    // although the exchange has been handed to the session by then.
    try {
        return tools::ToolResult::ok(payload.dump());
    } catch (const std::exception& e) {
        return failure(std::string("宠物结果序列化失败: ") + e.what());
    }
}

}  // namespace engine
