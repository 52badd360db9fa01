// The settings pane: the tab list in its groups with its search, the notice line, the shared data
// the tabs read, and the selected tab, chosen by `tab` (or the older `section`) in the address.
import { ArrowLeft, Search } from "lucide-react";
import { lazy, Suspense, useEffect, useMemo, useRef, useState, type ComponentType, type KeyboardEvent } from "react";
import { useNavigate, useSearchParams } from "react-router-dom";
import { Loading } from "../shared/Loading";
import { SettingsStore, SettingsStoreContext } from "./store";
import { paramsForTab, resolveSettingsTab, searchSettings, searchTerms, TAB_NEEDS, type SettingsTab } from "./tabs";
import { ConfirmHost, Highlight } from "./ui";
import { NoticeLine } from "./NoticeLine";
import "./settings.css";

type Section = ComponentType;

/** One module per tab, each loaded the first time its tab opens. */
const SECTIONS: Readonly<Record<string, Section>> = {
  roles: lazy(() => import("./roles/RolesSection")),
  providers: lazy(() => import("./providers/ProvidersSection")),
  config: lazy(() => import("./config/ConfigSection")),
  network: lazy(() => import("./network/NetworkSection")),
  storage: lazy(() => import("./storage/StorageSection")),
  screenshot_permission: lazy(() => import("./screenshot/ScreenshotSection")),
  about: lazy(() => import("./about/AboutSection")),
  characters: lazy(() => import("./characters/CharactersSection")),
  pets: lazy(() => import("./pets/PetAgentsSection")),
  file_access: lazy(() => import("./file_access/FileAccessSection")),
  plugins: lazy(() => import("./plugins/PluginsSection")),
  tasks: lazy(() => import("./tasks/TasksSection")),
  favorites: lazy(() => import("./favorites/FavoritesSection")),
  token_stats: lazy(() => import("./token_stats/TokenStatsSection")),
  debug_trace: lazy(() => import("./debug_trace/DebugTraceSection")),
  memory_context: lazy(() => import("./memory/MemoryContextSection")),
  scheduled_tasks: lazy(() => import("./scheduled/ScheduledTasksSection")),
  tts: lazy(() => import("./tts/TtsProvidersSection")),
  asr: lazy(() => import("./asr/AsrProvidersSection")),
  remote: lazy(() => import("./remote/RemoteRelaySection")),
};

const LOADING_TEXTS: Readonly<Record<string, string>> = {
  characters: "正在加载聊天对象管理...",
  remote: "正在加载远程接入模块...",
  plugins: "正在加载插件中心...",
  tasks: "正在加载任务管理...",
};

/** Tabs shown edge to edge, without the content padding. */
const FLUSH_TABS = new Set(["remote", "plugins"]);

function isTextTarget(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable) return true;
  const tag = target.tagName;
  return tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT";
}

export default function SettingsView() {
  const [params, setParams] = useSearchParams();
  const navigate = useNavigate();
  const active = resolveSettingsTab(params.get("tab") ?? params.get("section"));
  const [store] = useState(() => new SettingsStore());
  const [query, setQuery] = useState("");
  const [marked, setMarked] = useState(0);
  const searchRef = useRef<HTMLInputElement>(null);
  const rootRef = useRef<HTMLDivElement>(null);
  const markedRef = useRef<HTMLButtonElement | null>(null);

  useEffect(() => () => store.dispose(), [store]);

  useEffect(() => {
    for (const key of TAB_NEEDS[active.id] ?? []) void store.ensure(key);
  }, [store, active.id]);

  // "/" focuses the search from anywhere outside a text field, while this pane is the one shown.
  useEffect(() => {
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key !== "/" || e.ctrlKey || e.metaKey || e.altKey || e.shiftKey) return;
      if (isTextTarget(e.target)) return;
      if (rootRef.current?.closest(".is-hidden")) return;
      e.preventDefault();
      searchRef.current?.focus();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const terms = useMemo(() => searchTerms(query), [query]);
  const groups = useMemo(() => searchSettings(query), [query]);
  const results = useMemo(() => (terms.length ? groups.flatMap((g) => g.tabs) : []), [groups, terms]);
  const markedIndex = results.length ? Math.min(marked, results.length - 1) : -1;

  useEffect(() => {
    markedRef.current?.scrollIntoView?.({ block: "nearest" });
  }, [markedIndex, query]);

  const openTab = (t: SettingsTab) => setParams(paramsForTab(params, t));

  const clearSearch = () => {
    setQuery("");
    setMarked(0);
  };

  const onSearchKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Escape") {
      e.preventDefault();
      clearSearch();
      return;
    }
    if (!results.length) return;
    if (e.key === "ArrowDown") {
      e.preventDefault();
      setMarked((markedIndex + 1) % results.length);
    } else if (e.key === "ArrowUp") {
      e.preventDefault();
      setMarked((markedIndex - 1 + results.length) % results.length);
    } else if (e.key === "Enter") {
      e.preventDefault();
      openTab(results[markedIndex]);
      clearSearch();
    }
  };

  const Section = SECTIONS[active.id];

  return (
    <SettingsStoreContext.Provider value={store}>
      <div className="settings-view" data-tab={active.id} ref={rootRef}>
        <nav className="settings-nav">
          <button type="button" className="btn btn-ghost settings-back" onClick={() => navigate("/")}>
            <ArrowLeft size={16} />
            返回
          </button>
          <div className="settings-search">
            <Search size={14} />
            <input
              ref={searchRef}
              type="search"
              className="settings-search-input"
              placeholder="搜索设置项..."
              value={query}
              onChange={(e) => {
                setQuery(e.target.value);
                setMarked(0);
              }}
              onKeyDown={onSearchKey}
            />
          </div>
          {groups.length === 0 ? (
            <div className="settings-search-empty">
              <div>没有找到匹配项</div>
              <p>试试搜索「模型」「语音」「权限」「日志」这些关键词。</p>
              <button type="button" className="btn" onClick={clearSearch}>
                清空搜索
              </button>
            </div>
          ) : (
            groups.map((group) => (
              <div className="settings-group" key={group.title}>
                <div className="settings-group-title">
                  <Highlight text={group.title} terms={terms} />
                </div>
                {group.tabs.map((t) => {
                  const isMarked = markedIndex >= 0 && results[markedIndex] === t;
                  const classes = ["settings-tab"];
                  if (t.id === active.id) classes.push("is-active");
                  if (isMarked) classes.push("is-marked");
                  return (
                    <button
                      key={t.id}
                      ref={isMarked ? markedRef : undefined}
                      type="button"
                      className={classes.join(" ")}
                      data-tab-id={t.id}
                      aria-current={t.id === active.id ? "page" : undefined}
                      onClick={() => {
                        openTab(t);
                        if (terms.length) clearSearch();
                      }}
                    >
                      <Highlight text={t.label} terms={terms} />
                    </button>
                  );
                })}
              </div>
            ))
          )}
        </nav>
        <section className={FLUSH_TABS.has(active.id) ? "settings-panel is-flush" : "settings-panel"}>
          <header className="settings-panel-header">
            <h1 className="settings-panel-title">{active.label}</h1>
            <p className="settings-panel-description">{active.description}</p>
          </header>
          <NoticeLine />
          {Section ? (
            <Suspense fallback={<Loading text={LOADING_TEXTS[active.id] ?? "正在加载设置模块..."} />}>
              <Section key={active.id} />
            </Suspense>
          ) : null}
        </section>
        <ConfirmHost />
      </div>
    </SettingsStoreContext.Provider>
  );
}
