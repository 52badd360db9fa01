/*
 * Fills the program's command table by running the registration functions of the command modules
 * one after another on the same table. Each module keeps its handlers to itself and exposes just
 * its register function, so a new module needs a declaration in the header and a call here. A
 * module left out of the list still compiles, but its commands are missing.
 */
#include "commands/register.hpp"

#include "app/dispatch.hpp"

namespace commands {

void register_all(app::CommandTable& table) {
    register_log_commands(table);
    register_character_commands(table);
    register_provider_commands(table);
    register_active_config_commands(table);
    register_global_config_commands(table);
    register_persona_commands(table);
    register_session_cmd_commands(table);
    register_session_action_cmd_commands(table);
    register_context_info_commands(table);
    register_stat_commands(table);
    register_favorite_commands(table);
    register_debug_trace_commands(table);
    register_data_commands(table);
    register_file_commands(table);
    register_desktop_commands(table);
    register_plugin_commands(table);
    register_tool_approval_commands(table);
    register_sandbox_commands(table);
    register_chat_stream_commands(table);
    register_chat_commands(table);
    register_chat_stream_cancel_commands(table);
    register_clarification_commands(table);
    // Also brings in the relay start and onboarding rows, which is why those two functions are not
    // called here.
    register_remote_chat_commands(table);
    register_scheduled_task_commands(table);
    register_tts_synthesis_commands(table);
    register_tts_settings_commands(table);
    register_asr_commands(table);
    register_memory_commands(table);
}

}  // namespace commands
