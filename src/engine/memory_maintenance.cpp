// Wires the memory maintenance to the engine's services and gates which turns reach it.
#include "engine/memory_maintenance.hpp"

#include <mutex>

#include "app/runtime.hpp"
#include "character/character.hpp"
#include "engine/turn_text.hpp"
#include "engine/system_prompt.hpp"
#include "engine/turn_bookkeeping.hpp"
#include "memory/maintenance.hpp"
#include "util/text.hpp"

namespace engine {

namespace {

// Connects finished turns to the memory maintenance through one set of hooks, installed once per
// process and shared by the entries below. A turn is packed by turn_maintenance;
// queue_turn_maintenance then asks turn_may_teach_memory, and only an accepted turn is scheduled
// for the debounced run. The replay and the direct run do not pass that gate. All three install
// the hooks before they call into the maintenance, which gets the engine's services through them.
void install_hooks_once() {
    static std::once_flag once;
    // Concurrent first callers wait here until the hooks are in place, so none goes on with them
    // half installed.
    std::call_once(once, [] {
        memory::MaintenanceHooks hooks;
        hooks.load_core_files = [](const std::optional<std::string>& id) {
            CoreFiles core = load_core_files_raw_for_character(id);
            return memory::CharacterCoreFiles{core.memory_index_path, core.soul_path, core.memory_index,
                                              core.soul};
        };
        hooks.persona_text = [](const std::optional<std::string>& id) {
            std::optional<character::CharacterConfig> record;
            // A blank id counts as no character, and an id that is not found also leaves `record`
            // empty; the persona is then resolved without one.
            if (id && !util::is_blank(*id)) {
                auto found = character::get_character(util::trim(*id));
                if (found) record = std::move(*found);
            }
            return resolve_character_persona_placeholder(record);
        };
        hooks.refresh_cache = [](const std::filesystem::path& path, std::string_view text) {
            refresh_cached_text_file(path, text);
        };
        hooks.spawn_blocking = [](std::function<void()> work) {
            app::runtime::spawn_blocking(std::move(work));
        };
        hooks.is_retryable = [](std::string_view error) {
            return is_retryable_llm_error(error);
        };
        hooks.prune = [](const std::unordered_set<std::string>& running,
                         std::unordered_map<std::string, std::chrono::steady_clock::time_point>& started) {
            prune_memory_soul_maintenance_tracking(running, started);
        };
        memory::install_maintenance_hooks(std::move(hooks));
    });
}

}  // namespace

bool turn_may_teach_memory(const std::optional<std::string>& source,
                           const std::optional<bool>& sender_allowed) {
    if (!source) return true;
    // Trimmed and lower-cased first, so " Scheduler " is refused just like "scheduler".
    std::string s = util::ascii_lower(util::trim(*source));
    if (s == "heartbeat" || s == "scheduler") return false;
    // "feishu_remote" passes only with `sender_allowed` true; false and absent both refuse it.
    if (s.ends_with("_remote")) return sender_allowed.value_or(false);
    return true;
}

TurnMaintenance turn_maintenance(std::string_view mode, std::string_view session_id,
                                 std::string_view user_content, std::string_view assistant_reply,
                                 std::string_view workspace, const std::optional<std::string>& character_id,
                                 const std::optional<ChatSourceContext>& source) {
    TurnMaintenance t;
    t.mode = mode;
    t.session_id = session_id;
    t.user_content = user_content;
    // Only the excerpt is kept, so the queued record does not carry the whole reply.
    t.assistant_reply = memory::maintenance_reply_excerpt(assistant_reply);
    // An empty workspace is stored as absent, not as an empty id.
    if (!workspace.empty()) t.workspace_id = std::string(workspace);
    t.character_id = character_id;
    if (source) {
        t.source = source->source;
        t.sender_allowed = source->sender_allowed;
    }
    return t;
}

void queue_turn_maintenance(const TurnMaintenance& turn) {
    // Gate first: a refused turn neither installs the hooks nor leaves anything scheduled.
    if (!turn_may_teach_memory(turn.source, turn.sender_allowed)) return;
    install_hooks_once();
    memory::schedule_debounced_memory_soul_maintenance({turn.mode, turn.session_id, turn.user_content,
                                                        turn.assistant_reply, turn.workspace_id,
                                                        turn.character_id});
}

void run_pending_maintenance_compensation() {
    install_hooks_once();
    memory::run_pending_maintenance_compensation();
}

util::Status run_memory_soul_maintenance_now(std::string_view session_id,
                                             const std::vector<session::HistoryMessage>& history,
                                             std::string_view user_text, std::string_view reply_text,
                                             const std::optional<std::string>& character_id) {
    install_hooks_once();
    // Runs in the caller's thread with the mode fixed to "chat", and hands the status back, which
    // the queued path does not do.
    return memory::run_memory_soul_maintenance("chat", session_id, history, user_text, reply_text,
                                               character_id);
}

}  // namespace engine
