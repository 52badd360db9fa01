// Commands the page already calls whose back-end rows are not registered yet: their modules are
// being built. Until a row exists, a call answers with the shell's "not found" rejection, which the
// view shows as a failed request. The command-name generator warns once a name here is registered,
// so that its entry can go and the name is checked like every other.
export type UnservedCommandName =
  | "get_feishu_websocket_config"
  | "get_dingtalk_stream_config"
  | "get_feishu_remote_relay_status"
  | "get_dingtalk_remote_relay_status"
  | "list_feishu_remote_logs"
  | "list_dingtalk_remote_logs"
  | "onboard_feishu_websocket_cmd"
  | "onboard_dingtalk_stream_cmd"
  | "start_feishu_remote_relay_cmd"
  | "start_dingtalk_remote_relay_cmd"
  | "stop_feishu_remote_relay_cmd"
  | "stop_dingtalk_remote_relay_cmd"
  | "cleanup_feishu_remote_logs"
  | "cleanup_dingtalk_remote_logs";
