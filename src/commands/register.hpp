#pragma once
// Registration of every command module's rows into the command table.
namespace app {
class CommandTable;
}

namespace commands {

// Adds every command of the program to `table`.
void register_all(app::CommandTable& table);

// Module rows, one function per command module.
void register_log_commands(app::CommandTable& table);
void register_stat_commands(app::CommandTable& table);
void register_favorite_commands(app::CommandTable& table);
void register_debug_trace_commands(app::CommandTable& table);
void register_data_commands(app::CommandTable& table);
void register_character_commands(app::CommandTable& table);
void register_session_cmd_commands(app::CommandTable& table);
void register_session_action_cmd_commands(app::CommandTable& table);
void register_context_info_commands(app::CommandTable& table);
void register_provider_commands(app::CommandTable& table);
void register_active_config_commands(app::CommandTable& table);
void register_global_config_commands(app::CommandTable& table);
void register_persona_commands(app::CommandTable& table);
void register_file_commands(app::CommandTable& table);
void register_desktop_commands(app::CommandTable& table);
void register_plugin_commands(app::CommandTable& table);
void register_tool_approval_commands(app::CommandTable& table);
void register_sandbox_commands(app::CommandTable& table);
void register_chat_stream_commands(app::CommandTable& table);
void register_chat_commands(app::CommandTable& table);
void register_chat_stream_cancel_commands(app::CommandTable& table);
void register_clarification_commands(app::CommandTable& table);
void register_remote_chat_commands(app::CommandTable& table);
// The relay start commands (called by register_remote_chat_commands).
void register_remote_chat_start_commands(app::CommandTable& table);
// The bot onboarding commands (called by register_remote_chat_commands).
void register_remote_chat_onboard_commands(app::CommandTable& table);
void register_scheduled_task_commands(app::CommandTable& table);
void register_tts_synthesis_commands(app::CommandTable& table);
void register_tts_settings_commands(app::CommandTable& table);
void register_asr_commands(app::CommandTable& table);
void register_memory_commands(app::CommandTable& table);

}  // namespace commands
