// The settings view's shared state: the data several tabs read (each loaded at most once until a tab
// asks for a reload, with one load in flight per item), the notice line, and the page copy of the
// global configuration with its automatic save.
import { createContext, useContext, useEffect, useSyncExternalStore } from "react";
import type { ApiResponse } from "../bridge/ipc";
import * as api from "./api";
import { buildUpdateBody, normalizeGlobalConfig, normalizeMemoryStrategy, rulesFromText, rulesToText, storedForm, type GlobalConfig } from "./global_config";

export type SharedKey = "providers" | "roles" | "tts" | "config" | "presets" | "info" | "policy" | "memoryEntries" | "scheduledTasks";

const LOADERS: Record<SharedKey, () => Promise<ApiResponse<unknown>>> = {
  providers: api.listProviders,
  roles: api.getActiveConfig,
  tts: api.getTtsSettings,
  config: api.getGlobalConfig,
  presets: api.getPersonaPresets,
  info: api.getVexaloInfo,
  policy: api.getFileAccessPolicy,
  memoryEntries: api.listMemoryEntries,
  scheduledTasks: api.listScheduledTasks,
};

export const CONFIG_SAVE_DELAY_MS = 700;
export const NOTICE_MS = 3000;
export const SAVE_FAILED_TEXT = "保存失败，请稍后再试";

export interface SharedItem<T = unknown> {
  data: T | null;
  loaded: boolean;
  loading: boolean;
}

export interface Notice {
  id: number;
  kind: "success" | "error";
  text: string;
}

export type NotifyFn = (kind: Notice["kind"], text: string, durationMs?: number) => void;

export interface ConfigState {
  config: GlobalConfig | null;
  rulesText: string;
  saving: boolean;
}

const EMPTY_ITEM: SharedItem = { data: null, loaded: false, loading: false };

export class SettingsStore {
  private items = new Map<SharedKey, SharedItem>();
  private inflight = new Map<SharedKey, Promise<ApiResponse<unknown>>>();
  private listeners = new Set<() => void>();
  private noticeTimer: ReturnType<typeof setTimeout> | undefined;
  private nextNoticeId = 1;
  notice: Notice | null = null;

  private configState: ConfigState = { config: null, rulesText: "", saving: false };
  private savedBody = "";
  private saveTimer: ReturnType<typeof setTimeout> | undefined;
  private saveRunning: Promise<unknown> | null = null;
  // The notice a failed save put up; the next successful save takes it down.
  private saveFailureNotice: number | null = null;

  subscribe = (cb: () => void): (() => void) => {
    this.listeners.add(cb);
    return () => this.listeners.delete(cb);
  };

  private publish(): void {
    for (const cb of [...this.listeners]) cb();
  }

  // ---- notices ----

  notify: NotifyFn = (kind, text, durationMs = NOTICE_MS) => {
    if (this.noticeTimer !== undefined) clearTimeout(this.noticeTimer);
    this.notice = { id: this.nextNoticeId++, kind, text };
    this.noticeTimer = setTimeout(() => {
      this.notice = null;
      this.noticeTimer = undefined;
      this.publish();
    }, durationMs);
    this.publish();
  };

  private clearNotice(): void {
    if (this.noticeTimer !== undefined) clearTimeout(this.noticeTimer);
    this.noticeTimer = undefined;
    this.notice = null;
  }

  // ---- shared items ----

  item<T>(key: SharedKey): SharedItem<T> {
    return (this.items.get(key) ?? EMPTY_ITEM) as SharedItem<T>;
  }

  /** Loads the item unless it is loaded already; a load in flight is joined, never repeated. */
  ensure(key: SharedKey): Promise<unknown> {
    if (this.item(key).loaded) return Promise.resolve(this.item(key).data);
    return this.load(key);
  }

  /** Loads the item again; a load already in flight is joined. */
  reload(key: SharedKey): Promise<unknown> {
    return this.load(key);
  }

  /** Reloads the item only when some tab has loaded it before; otherwise it loads on first use. */
  refreshIfLoaded(key: SharedKey): Promise<unknown> {
    return this.items.has(key) ? this.load(key) : Promise.resolve(null);
  }

  private load(key: SharedKey): Promise<unknown> {
    const running = this.inflight.get(key);
    if (running) return running.then(() => this.item(key).data);
    this.items.set(key, { ...this.item(key), loading: true });
    this.publish();
    const p = LOADERS[key]();
    this.inflight.set(key, p);
    return p.then((r) => {
      this.inflight.delete(key);
      const before = this.item(key);
      if (r.ok) {
        this.items.set(key, { data: r.data, loaded: true, loading: false });
        if (key === "config") this.takeLoadedConfig(r.data);
      } else {
        this.items.set(key, { ...before, loading: false });
        this.notify("error", r.error || "加载失败，请稍后再试");
      }
      this.publish();
      return this.item(key).data;
    });
  }

  /** Replaces an item's data after a tab's own command returned the new value. */
  setItem(key: SharedKey, data: unknown): void {
    this.items.set(key, { data, loaded: true, loading: false });
    this.publish();
  }

  /** Forgets an item so that its next use loads it again (after a reset or a clear). */
  forget(key: SharedKey): void {
    this.items.delete(key);
    if (key === "config") {
      this.cancelScheduledSave();
      this.configState = { config: null, rulesText: "", saving: false };
    }
    this.publish();
  }

  // ---- the global configuration ----

  get config(): ConfigState {
    return this.configState;
  }

  private takeLoadedConfig(data: unknown): void {
    this.cancelScheduledSave();
    const config = normalizeGlobalConfig(data);
    const rulesText = rulesToText(config.default_allowed_commands);
    this.configState = { config, rulesText, saving: this.configState.saving };
    this.savedBody = JSON.stringify(buildUpdateBody(config, rulesText));
  }

  /** Applies an edit to the page copy; the copy saves itself 700 ms after the last edit. */
  updateConfig(change: (config: GlobalConfig) => GlobalConfig): void {
    const current = this.configState.config;
    if (!current) return;
    this.configState = { ...this.configState, config: change(current) };
    this.publish();
    this.scheduleSave();
  }

  setRulesText(rulesText: string): void {
    if (!this.configState.config) return;
    this.configState = { ...this.configState, rulesText };
    this.publish();
    this.scheduleSave();
  }

  private currentBody(): string {
    const { config, rulesText } = this.configState;
    return config ? JSON.stringify(buildUpdateBody(config, rulesText)) : this.savedBody;
  }

  private cancelScheduledSave(): void {
    if (this.saveTimer !== undefined) clearTimeout(this.saveTimer);
    this.saveTimer = undefined;
  }

  private scheduleSave(): void {
    this.cancelScheduledSave();
    if (this.currentBody() === this.savedBody) return;
    this.saveTimer = setTimeout(() => {
      this.saveTimer = undefined;
      void this.saveConfig();
    }, CONFIG_SAVE_DELAY_MS);
  }

  /**
   * Sends the body built from the page copy. Silent on success; a failure keeps the copy as edited
   * and the saved state unchanged, so the next edit tries again.
   */
  async saveConfig(): Promise<ApiResponse<null>> {
    return this.sendBody(() => this.configState, { silentSuccess: true });
  }

  /**
   * A save made on a tab's own request with that tab's new values applied to the copy first (the
   * pet list). The caller shows its own notices; the result says how it went.
   */
  async saveConfigWith(change: (config: GlobalConfig) => GlobalConfig): Promise<ApiResponse<null>> {
    const current = this.configState.config;
    if (!current) return { ok: false, data: null, error: SAVE_FAILED_TEXT };
    this.cancelScheduledSave();
    this.configState = { ...this.configState, config: change(current) };
    this.publish();
    return this.sendBody(() => this.configState, { silentSuccess: true, ownNotices: true });
  }

  private async sendBody(state: () => ConfigState, opts: { silentSuccess: boolean; ownNotices?: boolean }): Promise<ApiResponse<null>> {
    // One save at a time: a save asked for while another runs follows it with the newest copy.
    while (this.saveRunning) await this.saveRunning;
    const { config, rulesText } = state();
    if (!config) return { ok: false, data: null, error: SAVE_FAILED_TEXT };
    const body = buildUpdateBody(config, rulesText);
    this.configState = { ...this.configState, saving: true };
    this.publish();
    const running = api.updateGlobalConfig(body);
    this.saveRunning = running;
    const r = await running;
    this.saveRunning = null;
    if (r.ok) {
      const stored = storedForm(body);
      const now = this.configState;
      if (now.config) {
        // The numbers the back end bounded show their stored value unless edited while saving.
        const bounded: Partial<GlobalConfig> = {};
        for (const key of ["approval_timeout_secs", "max_steps"] as const) {
          if (now.config[key] === body[key]) bounded[key] = stored[key] as number;
        }
        const next: GlobalConfig = {
          ...now.config,
          ...bounded,
          approval_mode: body.approval_mode as string,
          auto_allow_all_commands: body.auto_allow_all_commands as boolean,
          default_allowed_commands: body.default_allowed_commands as string[],
          memory_strategy: normalizeMemoryStrategy(now.config.memory_strategy),
        };
        // The rules text is rewritten from the saved list unless it was edited while saving.
        const nextRules = now.rulesText === rulesText ? rulesToText(rulesFromText(rulesText)) : now.rulesText;
        this.configState = { config: next, rulesText: nextRules, saving: false };
      } else {
        this.configState = { ...now, saving: false };
      }
      this.savedBody = JSON.stringify(stored);
      if (this.saveFailureNotice !== null && this.notice?.id === this.saveFailureNotice) this.clearNotice();
      this.saveFailureNotice = null;
    } else {
      // The proxy switch shows what is stored: turning it on is refused while the address is
      // missing or wrong, and the switch must not read "on" for a proxy that is not in use.
      const savedProxy = (JSON.parse(this.savedBody || "{}") as { network_proxy?: { enabled?: boolean } }).network_proxy;
      const now = this.configState.config;
      const config =
        now && savedProxy && typeof savedProxy.enabled === "boolean" && now.network_proxy.enabled !== savedProxy.enabled
          ? { ...now, network_proxy: { ...now.network_proxy, enabled: savedProxy.enabled } }
          : now;
      this.configState = { ...this.configState, config, saving: false };
      if (!opts.ownNotices) {
        this.notify("error", r.error || SAVE_FAILED_TEXT);
        this.saveFailureNotice = this.notice?.id ?? null;
      }
    }
    this.publish();
    // Edits made while the save ran are saved in their turn.
    if (this.currentBody() !== this.savedBody && r.ok) this.scheduleSave();
    return r;
  }

  dispose(): void {
    this.cancelScheduledSave();
    if (this.noticeTimer !== undefined) clearTimeout(this.noticeTimer);
    this.listeners.clear();
  }
}

export const SettingsStoreContext = createContext<SettingsStore | null>(null);

export function useSettingsStore(): SettingsStore {
  const store = useContext(SettingsStoreContext);
  if (!store) throw new Error("settings store missing");
  return store;
}

/** An item of the shared data, loaded on first use by the tab that asks for it. */
export function useShared<T>(key: SharedKey, autoload = true): SharedItem<T> {
  const store = useSettingsStore();
  const item = useSyncExternalStore(store.subscribe, () => store.item<T>(key));
  useEffect(() => {
    if (autoload) void store.ensure(key);
  }, [store, key, autoload]);
  return item;
}

export function useConfigState(): ConfigState {
  const store = useSettingsStore();
  return useSyncExternalStore(store.subscribe, () => store.config);
}

export function useNotify(): NotifyFn {
  return useSettingsStore().notify;
}
