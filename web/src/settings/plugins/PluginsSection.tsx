// The plugin centre: installed plugins and the market, by category and search, with install and
// uninstall flipping the plugin in place.
import {
  BarChart3, Briefcase, Calendar, Clipboard, Cloud, FileSpreadsheet, FileText, Globe, Image, Keyboard, Languages, Mail, Menu,
  MonitorCog, Presentation, Puzzle, Scale, ScanLine, Settings, Terminal, type LucideIcon,
} from "lucide-react";
import { useRef, useState } from "react";
import type { PluginItem } from "../../bridge/command_types";
import { installPlugin, listPlugins, uninstallPlugin } from "./api";
import { LoadGate, useTabLoad, type LoadAnswer } from "../TabLoad";
import { useNotify } from "../store";

export type Plugin = PluginItem;

export const PLUGIN_NOTICE_MS = 2800;

const ICONS: Record<string, LucideIcon> = {
  mail: Mail, file_text: FileText, bar_chart: BarChart3, spreadsheet: FileSpreadsheet, scan: ScanLine, globe: Globe, calendar: Calendar,
  languages: Languages, presentation: Presentation, image: Image, briefcase: Briefcase, scale: Scale, monitor_cog: MonitorCog,
  settings: Settings, menu: Menu, keyboard: Keyboard, clipboard: Clipboard, terminal: Terminal, cloud: Cloud,
};

const CATEGORY_ORDER = ["Mac 操作", "办公协作", "数据分析", "效率工具", "内容创作", "开发运维", "垂直行业"];

/** The known categories first in their order, then any other by Chinese collation. */
export function sortCategories(categories: Iterable<string>): string[] {
  return [...new Set(categories)].sort((a, b) => {
    const ia = CATEGORY_ORDER.indexOf(a);
    const ib = CATEGORY_ORDER.indexOf(b);
    if (ia >= 0 || ib >= 0) return (ia < 0 ? CATEGORY_ORDER.length : ia) - (ib < 0 ? CATEGORY_ORDER.length : ib);
    return a.localeCompare(b, "zh-CN");
  });
}

/** The author as the card shows it: the catalogue's community entries in words. */
export function authorLabel(author: string): string {
  return author === "community" ? "社区" : author;
}

/** Whether the trimmed, lower-case query occurs in the name, description, author, category or a tag. */
export function pluginMatches(plugin: Plugin, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (!q) return true;
  return [plugin.name, plugin.description, plugin.author, authorLabel(plugin.author), plugin.category, ...plugin.tags].some((f) => (f ?? "").toLowerCase().includes(q));
}

/** The category whose plugins drive macOS applications through AppleScript. */
export const MAC_CATEGORY = "Mac 操作";
export const MAC_ONLY_TEXT = "仅支持 macOS";

/** Whether the plugin's skill needs macOS: its tools control macOS applications. */
export function isMacOnly(plugin: Pick<Plugin, "category">): boolean {
  return plugin.category === MAC_CATEGORY;
}

export function readPlugins(data: unknown): Plugin[] {
  if (!Array.isArray(data)) return [];
  return data.map((p) => ({
    id: String(p?.id ?? ""),
    name: String(p?.name ?? ""),
    description: String(p?.description ?? ""),
    icon_key: String(p?.icon_key ?? ""),
    category: String(p?.category ?? ""),
    tags: Array.isArray(p?.tags) ? p.tags.map(String) : [],
    version: String(p?.version ?? ""),
    author: String(p?.author ?? ""),
    installed: p?.installed === true,
  }));
}

type Area = "installed" | "market";
const ALL = "全部";

export default function PluginsSection() {
  const notify = useNotify();
  const catalog = useTabLoad(async (): Promise<LoadAnswer<Plugin[]>> => {
    try {
      const r = await listPlugins();
      return r.ok ? { data: readPlugins(r.data) } : { error: r.error || "插件列表加载失败，请检查本地插件目录或稍后再试" };
    } catch {
      return { error: "插件列表加载失败，请稍后再试" };
    }
  });
  const plugins = catalog.data;
  const [area, setArea] = useState<Area>("installed");
  const [category, setCategory] = useState(ALL);
  const [query, setQuery] = useState("");
  const [busy, setBusy] = useState<Set<string>>(new Set());
  const searchRef = useRef<HTMLInputElement>(null);

  const list = plugins ?? [];
  const inArea = list.filter((p) => (area === "installed" ? p.installed : !p.installed));
  const categories = sortCategories(inArea.map((p) => p.category).filter(Boolean));
  const activeCategory = category === ALL || categories.includes(category) ? category : ALL;
  const shown = inArea.filter((p) => (activeCategory === ALL || p.category === activeCategory) && pluginMatches(p, query));

  const switchArea = (next: Area) => {
    setArea(next);
    setCategory(ALL);
    searchRef.current?.focus();
  };

  const toggle = async (plugin: Plugin) => {
    if (busy.has(plugin.id)) return;
    setBusy((b) => new Set(b).add(plugin.id));
    const install = !plugin.installed;
    try {
      const r = await (install ? installPlugin(plugin.id) : uninstallPlugin(plugin.id));
      if (r.ok) {
        catalog.update((ps) => (ps ?? []).map((p) => (p.id === plugin.id ? { ...p, installed: install } : p)));
        notify("success", install ? `已把「${plugin.name}」装进工作台` : `已从工作台卸下「${plugin.name}」`, PLUGIN_NOTICE_MS);
      } else {
        notify("error", r.error || (install ? "安装插件失败" : "卸载插件失败"), PLUGIN_NOTICE_MS);
      }
    } catch {
      notify("error", install ? "安装插件失败，请稍后再试" : "卸载插件失败，请稍后再试", PLUGIN_NOTICE_MS);
    } finally {
      setBusy((b) => {
        const next = new Set(b);
        next.delete(plugin.id);
        return next;
      });
    }
  };

  return (
    <div className="plugins-section">
      <p className="section-description">已安装区负责管理当前可用插件；插件市场负责发现新能力。注意：安装只会启用入口，不代表集成、配置或授权已经自动完成。</p>
      <div className="stat-grid">
        <Stat label="总插件" value={list.length} />
        <Stat label="已安装" value={list.filter((p) => p.installed).length} />
        <Stat label="市场可安装" value={list.filter((p) => !p.installed).length} />
      </div>
      <div className="section-toolbar">
        <div className="chip-row" role="tablist">
          {(["installed", "market"] as const).map((a) => (
            <button key={a} type="button" role="tab" aria-selected={area === a} className={area === a ? "chip is-active" : "chip"} onClick={() => switchArea(a)}>
              {a === "installed" ? "已安装" : "插件市场"}
            </button>
          ))}
        </div>
        <button type="button" className="btn" disabled={catalog.loading} onClick={() => void catalog.load()}>
          刷新列表
        </button>
      </div>
      <input
        ref={searchRef}
        className="plugin-search"
        aria-label="搜索插件"
        placeholder={area === "installed" ? "搜搜已安装插件（名称 / 功能 / 作者）..." : "搜搜插件市场（名称 / 功能 / 作者）..."}
        value={query}
        onChange={(e) => setQuery(e.target.value)}
      />
      <div className="chip-row plugin-categories">
        {[ALL, ...categories].map((c) => (
          <button key={c} type="button" className={c === activeCategory ? "chip is-active" : "chip"} onClick={() => setCategory(c)}>
            {c} {c === ALL ? inArea.length : inArea.filter((p) => p.category === c).length}
          </button>
        ))}
      </div>
      <LoadGate loading={catalog.loading} error={catalog.error} hasData={!!plugins} loadingText="维萨洛正在整理插件清单..." onRetry={() => void catalog.load()}>
        {shown.length === 0 ? (
          <EmptyPlugins area={area} searching={query.trim() !== "" && inArea.length > 0} />
        ) : (
          <div className="plugin-list" data-area={area}>
            {shown.map((p) => {
              const Icon = ICONS[p.icon_key] ?? Puzzle;
              return (
                <div key={p.id} className="settings-card plugin-card" data-plugin-id={p.id}>
                  <div className="card-head">
                    <Icon size={18} />
                    <div className="plugin-name" title={p.name}>
                      {p.name}
                    </div>
                    {isMacOnly(p) ? <span className="tag tag-platform">{MAC_ONLY_TEXT}</span> : null}
                    <span className="muted plugin-meta">
                      {p.version} · {authorLabel(p.author)}
                    </span>
                  </div>
                  <div className="muted">{p.description}</div>
                  <div className="chip-row">
                    {p.tags.map((t) => (
                      <span key={t} className="tag">
                        {t}
                      </span>
                    ))}
                  </div>
                  <div className="plugin-actions">
                    <button type="button" className={p.installed ? "btn" : "btn btn-primary"} disabled={busy.has(p.id)} onClick={() => void toggle(p)}>
                      {p.installed ? "卸载" : "安装"}
                    </button>
                  </div>
                </div>
              );
            })}
          </div>
        )}
      </LoadGate>
    </div>
  );
}

function Stat({ label, value }: { label: string; value: number }) {
  return (
    <div className="stat-cell">
      <div className="stat-cell-label">{label}</div>
      <div className="stat-cell-value">{value}</div>
    </div>
  );
}

function EmptyPlugins({ area, searching }: { area: Area; searching: boolean }) {
  if (searching)
    return (
      <div className="empty-state">
        <div>没找到匹配的插件</div>
        <div className="muted">试试清空搜索词，或切换分类继续找找</div>
      </div>
    );
  return area === "installed" ? (
    <div className="empty-state">
      <div>还没有装好的插件</div>
      <div className="muted">去「插件市场」挑一个装上后，就能在这里统一管理啦</div>
    </div>
  ) : (
    <div className="empty-state">
      <div>插件市场暂时没有新插件可装</div>
      <div className="muted">当前能装的插件都已就位，可切回「已安装」查看</div>
    </div>
  );
}
