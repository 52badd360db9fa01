// Whole answers of the back end's records for the page tests' fakes: each builder gives the record
// as a fresh home answers it (the global settings without the preset pets, the relay status of a
// stopped relay in agent mode) or a plain row, with the test's own values over it. A fake built from
// these has every field the generated type declares, so a view that starts reading a new field
// reads what the back end would send, not `undefined`.
import type {
  ActiveConfigView,
  CharacterConfig,
  FavoriteItem,
  FileAccessPolicyView,
  GlobalConfigView,
  MemoryStrategyConfig,
  NetworkProxyConfig,
  OnboardAnswer,
  PetAgentView,
  ProviderListItem,
  RemoteRelayLogItem,
  RemoteRelayLogsPage,
  RemoteRelayStatus,
  RoleBindingItem,
  ScheduledTask,
  ScheduledTaskListItem,
  SessionDetail,
  SessionDetailInfo,
  SessionListItem,
  StoredRelayConfig,
} from "../bridge/command_types";

const over =
  <T extends object>(base: T) =>
  (patch: Partial<T> = {}): T => ({ ...base, ...patch });

export const MEMORY_STRATEGY_DEFAULTS: MemoryStrategyConfig = {
  relevance_threshold: 1.05,
  max_prompt_entries: 8,
  max_prompt_chars: 1800,
  procedural_quota: 4,
  semantic_quota: 3,
  episodic_quota: 2,
  iteration_similarity_threshold: 0.68,
  iteration_conflict_overlap_threshold: 0.35,
  auto_extract_enabled: true,
  hotness_decay_days: 7,
  cold_archive_enabled: false,
  cold_archive_min_age_days: 14,
  cold_archive_hotness_threshold: 0.1,
  max_entry_content_chars: 400,
};

export const NETWORK_PROXY_OFF: NetworkProxyConfig = {
  enabled: false,
  proxy_url: "",
  no_proxy: "",
  use_for_llm_chat: true,
  use_for_provider_test: true,
  use_for_tts: false,
  use_for_asr: false,
  use_for_remote_relay: false,
};

export const GLOBAL_CONFIG: GlobalConfigView = {
  approval_mode: "auto_read",
  approval_timeout_secs: 60,
  default_allowed_commands: [],
  auto_allow_all_commands: false,
  log_level: "info",
  max_steps: 300,
  log_retention_days: 7,
  max_context_tokens: 0,
  max_output_tokens: 8000,
  custom_prompt_file: null,
  max_concurrent_subagents: null,
  persona_preset: "office_partner",
  persona_prompt: null,
  pet_agents: [],
  memory_strategy: MEMORY_STRATEGY_DEFAULTS,
  network_proxy: NETWORK_PROXY_OFF,
  web_search_enabled: true,
  tavily_api_key: "",
  jina_api_key: "",
  summarization_enabled: true,
  summarization_max_messages: 40,
  summarization_keep_recent: 10,
  sandbox_enabled: true,
  sandbox_timeout_secs: 30,
  debug_trace_enabled: false,
  config_file_notice: null,
};

type GlobalConfigPatch = Partial<Omit<GlobalConfigView, "memory_strategy" | "network_proxy">> & {
  memory_strategy?: Partial<MemoryStrategyConfig>;
  network_proxy?: Partial<NetworkProxyConfig>;
};

/** The global settings view; the two nested parts take only the fields given. */
export function globalConfig(patch: GlobalConfigPatch = {}): GlobalConfigView {
  const { memory_strategy, network_proxy, ...rest } = patch;
  return {
    ...GLOBAL_CONFIG,
    ...rest,
    memory_strategy: { ...GLOBAL_CONFIG.memory_strategy, ...memory_strategy },
    network_proxy: { ...GLOBAL_CONFIG.network_proxy, ...network_proxy },
  };
}

const UNSET_ROLE: RoleBindingItem = { provider_id: "", protocol: "OpenAI", model_id: "", is_configured: false };

/** The three role bindings, unset unless given. */
export const activeConfig = (patch: Partial<ActiveConfigView> = {}): ActiveConfigView => ({ general: UNSET_ROLE, fast: UNSET_ROLE, pro: UNSET_ROLE, ...patch });

export const pet = over<PetAgentView>({
  id: "",
  name: "",
  description: "",
  system_prompt: "",
  enabled: true,
  auto_route_enabled: false,
  auto_route_task_types: [],
  model_provider_id: "",
  model_protocol: "",
  model_id: "",
});

export const character = over<CharacterConfig>({
  id: "",
  name: "",
  avatar_emoji: "",
  description: "",
  welcome_message: "",
  system_prompt: "",
  use_persona_preset: false,
  persona_preset: "",
  persona_prompt: "",
  enabled: true,
  sort_order: 0,
  skill_ids: [],
  tool_permission: "inherit",
  model_provider_id: "",
  model_protocol: "",
  model_id: "",
  heartbeat_enabled: false,
  heartbeat_interval_hours: 24,
  heartbeat_prompt: "",
  last_heartbeat_at: null,
  default_session_id: null,
});

export const favorite = over<FavoriteItem>({
  id: "",
  session_id: "",
  character_id: "",
  message_role: "assistant",
  message_content: "",
  message_timestamp: "",
  note: "",
  created_at: "",
});

export const fileAccessPolicy = over<FileAccessPolicyView>({
  allow_all_directories: false,
  default_allowed_roots: [],
  runtime_allowed_roots: [],
  protected_roots: [],
  commands_confined: true,
});

export const provider = over<ProviderListItem>({ id: "", name: "", protocols: [], endpoints: [], models: [], custom_headers: {} });

export const relayConfig = over<StoredRelayConfig>({
  configured: false,
  app_id: "",
  has_app_secret: false,
  open_base_url: "",
  relay_mode: "agent",
  updated_at: null,
  last_connected_at: null,
  allowed_sender_ids: [],
});

export const relayStatus = over<RemoteRelayStatus>({
  configured: false,
  running: false,
  connected: false,
  relay_mode: "agent",
  relay_mode_reason: null,
  start_result: null,
  approval_mode: "auto_read",
  started_at: null,
  last_event_at: null,
  last_reply_at: null,
  last_error: null,
  last_message_preview: null,
  processed_messages: 0,
  ignored_messages: 0,
  reconnect_count: 0,
  recent_logs: [],
});

export const relayLog = over<RemoteRelayLogItem>({
  timestamp: "",
  direction: "inbound",
  platform: null,
  chat_id: null,
  message_id: null,
  event_id: null,
  preview: "",
  status: "",
});

export const onboard = over<OnboardAnswer>({
  connected: true,
  message: "",
  open_base_url: "https://open.feishu.cn",
  relay_mode: "agent",
  endpoint_url: "",
  connection_id: null,
  service_id: null,
});

/** One page of the relay log: `items` with the rest of the page. */
export const relayLogs = (items: RemoteRelayLogItem[], patch: Partial<RemoteRelayLogsPage> = {}): RemoteRelayLogsPage => ({
  items,
  next_cursor: null,
  total: items.length,
  limit: 40,
  ...patch,
});

export const scheduledTask = over<ScheduledTask>({
  id: "",
  title: "",
  cron: "",
  prompt: "",
  mode: "agent",
  enabled: true,
  created_at: "",
  updated_at: "",
  last_triggered_at: null,
  last_run_status: null,
  last_error: null,
  last_session_id: null,
  running_since: null,
});

export const scheduledTaskRow = (patch: Partial<ScheduledTaskListItem> = {}): ScheduledTaskListItem => ({
  ...scheduledTask(),
  next_run_at: null,
  ...patch,
});

export const sessionRow = over<SessionListItem>({
  id: "",
  state: "active",
  created_at: null,
  updated_at: null,
  project_path: null,
  message_count: 0,
  steps: 0,
  title: null,
  source: null,
  source_label: null,
  source_platform: null,
  source_chat_id: null,
  pinned: false,
  character_id: null,
});

export const sessionDetailInfo = over<SessionDetailInfo>({ ...sessionRow(), pid: null });

/** A session's detail: its record with the given fields, and the messages (all of them). */
export const sessionDetail = (info: Partial<SessionDetailInfo>, messages: unknown[] = [], patch: Partial<SessionDetail> = {}): SessionDetail => ({
  info: sessionDetailInfo(info),
  messages,
  messages_truncated: false,
  omitted_message_count: 0,
  ...patch,
});
