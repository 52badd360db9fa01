// The process-wide add-on runtime and the post-turn extraction entry.
#include "config/unified.hpp"
#include "logging/logging.hpp"
#include "memory/addon.hpp"
#include "session/session.hpp"

namespace memory {

namespace {
constexpr std::string_view kRuntimeLogTarget = "vexalo_work_lib::memory";
}

// The order in addons_ is the order of extraction and of the prompt sections.
MemoryRuntime MemoryRuntime::with_builtin_addons() {
    MemoryRuntime runtime;
    runtime.addons_.push_back(std::make_unique<StructuredMemoryAddon>());
    return runtime;
}

// A failing add-on is logged and the next one still runs, so the caller learns of no error.
void MemoryRuntime::extract_from_turn(const MemoryTurnContext& context) const {
    for (const auto& addon : addons_) {
        util::Status s = addon->extract_from_turn(context);
        if (!s)
            logging::warn(kRuntimeLogTarget, "记忆外挂抽取失败: " + s.error(),
                          {{"addon", addon->addon_id()}});
    }
}

// Each add-on has three outcomes: an error is logged and skipped, an empty optional adds nothing,
// and a section is moved out through both wrappers, the result and the optional.
std::vector<MemoryPromptSection> MemoryRuntime::collect_prompt_sections(
    const MemoryPromptContext& context) const {
    std::vector<MemoryPromptSection> sections;
    for (const auto& addon : addons_) {
        auto section = addon->build_prompt_section(context);
        if (!section) {
            logging::warn(kRuntimeLogTarget, "记忆外挂注入失败: " + section.error(),
                          {{"addon", addon->addon_id()}});
            continue;
        }
        if (*section) sections.push_back(std::move(**section));
    }
    return sections;
}

// Built on the first call, which C++ makes thread-safe for a local static, and then shared as
// const by all callers.
const MemoryRuntime& memory_runtime() {
    static const MemoryRuntime runtime = MemoryRuntime::with_builtin_addons();
    return runtime;
}

// Refuses only a session whose record on disk sets unlisted_sender to true. An empty id, a session
// not found and an unset flag all allow learning.
bool session_may_teach_memory(std::string_view session_id) {
    if (session_id.empty()) return true;
    auto info = session::get_session_from_disk(session_id);
    return !(info && info->unlisted_sender.value_or(false));
}

// Runs the add-ons on the calling thread. The setting is tested first, so with extraction off the
// session is not read from disk.
void extract_memory_from_turn_with_context(std::string_view mode, std::string_view session_id,
                                           std::optional<std::string_view> workspace_id,
                                           std::string_view user_message, std::string_view assistant_reply) {
    if (!config::unified::load_config().general.memory_strategy.auto_extract_enabled) return;
    if (!session_may_teach_memory(session_id)) return;
    MemoryTurnContext context{mode, session_id, user_message, assistant_reply, workspace_id};
    memory_runtime().extract_from_turn(context);
}

}  // namespace memory
