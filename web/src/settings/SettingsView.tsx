// The settings pane: the tab list in its groups with its search, the notice line, the shared data
// the tabs read, and the selected tab, chosen by `tab` (or the older `section`) in the address.
import { ArrowLeft, Search } from "lucide-react";
import { lazy, memo, Suspense, useEffect, useMemo, useRef, useState, type ComponentType, type KeyboardEvent, type RefObject } from "react";
import { useLocation, useNavigate, useSearchParams } from "react-router-dom";
import { Loading } from "../shared/Loading";
import { RenderGuard } from "../shared/RenderGuard";
import { SettingsStore, SettingsStoreContext } from "./store";
import { paramsForTab, resolveSettingsTab, searchSettings, searchTerms, TAB_NEEDS, type SettingsGroup, type SettingsTab } from "./tabs";
import { readFirstSessionPage } from "./tasks/sessions";
import { ConfirmHost, Highlight } from "./ui";
import { NoticeLine } from "./NoticeLine";
import { useFocusKeeper } from "./focus_keeper";
import "./settings.css";

type Section = ComponentType;

/** Tabs whose module has loaded: switching to one of them draws it at once (see `SettingsView`). */
const loadedSections = new Set<string>();
const section = (id: string, load: () => Promise<{ default: Section }>): Section =>
  lazy(() =>
    load().then((m) => {
      loadedSections.add(id);
      return m;
    }),
  );

/** One module per tab, each loaded the first time its tab opens. */
const SECTIONS: Readonly<Record<string, Section>> = {
  roles: section("roles", () => import("./roles/RolesSection")),
  providers: section("providers", () => import("./providers/ProvidersSection")),
  config: section("config", () => import("./config/ConfigSection")),
  network: section("network", () => import("./network/NetworkSection")),
  storage: section("storage", () => import("./storage/StorageSection")),
  screenshot_permission: section("screenshot_permission", () => import("./screenshot/ScreenshotSection")),
  about: section("about", () => import("./about/AboutSection")),
  characters: section("characters", () => import("./characters/CharactersSection")),
  pets: section("pets", () => import("./pets/PetAgentsSection")),
  file_access: section("file_access", () => import("./file_access/FileAccessSection")),
  plugins: section("plugins", () => import("./plugins/PluginsSection")),
  tasks: section("tasks", () => import("./tasks/TasksSection")),
  favorites: section("favorites", () => import("./favorites/FavoritesSection")),
  token_stats: section("token_stats", () => import("./token_stats/TokenStatsSection")),
  debug_trace: section("debug_trace", () => import("./debug_trace/DebugTraceSection")),
  memory_context: section("memory_context", () => import("./memory/MemoryContextSection")),
  scheduled_tasks: section("scheduled_tasks", () => import("./scheduled/ScheduledTasksSection")),
  tts: section("tts", () => import("./tts/TtsProvidersSection")),
  asr: section("asr", () => import("./asr/AsrProvidersSection")),
  remote: section("remote", () => import("./remote/RemoteRelaySection")),
};

const LOADING_TEXTS: Readonly<Record<string, string>> = {
  characters: "正在加载聊天对象管理...",
  remote: "正在加载远程接入模块...",
  plugins: "正在加载插件中心...",
  tasks: "正在加载任务管理...",
};

/**
 * What a tab asks for at the click that opens it, when its module is loaded and it is drawn in the
 * click's own update: the read then runs while the tab renders, and its mount takes it.
 */
const TAB_OPENING: Readonly<Record<string, () => void>> = {
  tasks: readFirstSessionPage,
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
  const location = useLocation();
  const navigate = useNavigate();
  // The router applies an address change as a transition, rendered in slices after the click. A
  // tab whose module has loaded is drawn in the click's own update instead: `picked` stands for the
  // address until the router has moved on from the one it was picked at, which is then the new one.
  const [picked, setPicked] = useState<{ tab: SettingsTab; at: string } | null>(null);
  const active = picked && picked.at === location.key ? picked.tab : resolveSettingsTab(params.get("tab") ?? params.get("section"));
  const [store] = useState(() => new SettingsStore());
  const [query, setQuery] = useState("");
  const [marked, setMarked] = useState(0);
  const searchRef = useRef<HTMLInputElement>(null);
  const rootRef = useRef<HTMLDivElement>(null);
  useFocusKeeper(rootRef);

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

  const openTab = (t: SettingsTab) => {
    if (loadedSections.has(t.id)) {
      setPicked({ tab: t, at: location.key });
      // The tab shown already stays mounted and starts no listing to take the read.
      if (t.id !== active.id) TAB_OPENING[t.id]?.();
    }
    setParams(paramsForTab(params, t));
  };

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

  // The nav's handlers call the latest closures through one unchanging object, so the nav is drawn
  // again only when the search, its mark or the active tab changes.
  const handlers = useRef<NavActions>(null!);
  handlers.current = {
    back: () => navigate("/"),
    search: (value) => {
      setQuery(value);
      setMarked(0);
    },
    searchKey: onSearchKey,
    clear: clearSearch,
    open: (t) => {
      openTab(t);
      if (terms.length) clearSearch();
    },
  };
  const actions = useMemo<NavActions>(
    () => ({
      back: () => handlers.current.back(),
      search: (value) => handlers.current.search(value),
      searchKey: (e) => handlers.current.searchKey(e),
      clear: () => handlers.current.clear(),
      open: (t) => handlers.current.open(t),
    }),
    [],
  );

  const Section = SECTIONS[active.id];

  return (
    <SettingsStoreContext.Provider value={store}>
      <div className="settings-view" data-tab={active.id} ref={rootRef}>
        <SettingsNav
          query={query}
          terms={terms}
          groups={groups}
          marked={markedIndex >= 0 ? results[markedIndex] : null}
          activeId={active.id}
          searchRef={searchRef}
          actions={actions}
        />
        <section className={FLUSH_TABS.has(active.id) ? "settings-panel is-flush" : "settings-panel"}>
          <header className="settings-panel-header">
            <h1 className="settings-panel-title">{active.label}</h1>
            <p className="settings-panel-description">{active.description}</p>
          </header>
          <NoticeLine />
          {Section ? (
            <RenderGuard what={`「${active.label}」设置页`} resetKey={active.id}>
              <Suspense fallback={<Loading text={LOADING_TEXTS[active.id] ?? "正在加载设置模块..."} />}>
                <Section key={active.id} />
              </Suspense>
            </RenderGuard>
          ) : null}
        </section>
        <ConfirmHost />
      </div>
    </SettingsStoreContext.Provider>
  );
}

interface NavActions {
  back: () => void;
  search: (value: string) => void;
  searchKey: (e: KeyboardEvent<HTMLInputElement>) => void;
  clear: () => void;
  open: (t: SettingsTab) => void;
}

interface SettingsNavProps {
  query: string;
  terms: readonly string[];
  groups: readonly SettingsGroup[];
  /** The search result the arrows have marked, or null. */
  marked: SettingsTab | null;
  activeId: string;
  searchRef: RefObject<HTMLInputElement | null>;
  actions: NavActions;
}

const SettingsNav = memo(function SettingsNav({ query, terms, groups, marked, activeId, searchRef, actions }: SettingsNavProps) {
  const markedRef = useRef<HTMLButtonElement | null>(null);
  useEffect(() => {
    markedRef.current?.scrollIntoView?.({ block: "nearest" });
  }, [marked, query]);

  return (
    <nav className="settings-nav">
      <button type="button" className="btn btn-ghost settings-back" onClick={actions.back}>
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
          onChange={(e) => actions.search(e.target.value)}
          onKeyDown={actions.searchKey}
        />
      </div>
      {groups.length === 0 ? (
        <div className="settings-search-empty">
          <div>没有找到匹配项</div>
          <p>试试搜索「模型」「语音」「权限」「日志」这些关键词。</p>
          <button type="button" className="btn" onClick={actions.clear}>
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
              const isMarked = marked === t;
              const classes = ["settings-tab"];
              if (t.id === activeId) classes.push("is-active");
              if (isMarked) classes.push("is-marked");
              return (
                <button
                  key={t.id}
                  ref={isMarked ? markedRef : undefined}
                  type="button"
                  className={classes.join(" ")}
                  data-tab-id={t.id}
                  aria-current={t.id === activeId ? "page" : undefined}
                  onClick={() => actions.open(t)}
                >
                  <Highlight text={t.label} terms={terms} />
                </button>
              );
            })}
          </div>
        ))
      )}
    </nav>
  );
});
