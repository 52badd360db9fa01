// The left column of the workspace: its header with the product's web address, a collapse switch
// and a drag handle on its right edge. The character rail and the session list fill its body.
import { useCallback, useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { PanelLeftClose, PanelLeftOpen } from "lucide-react";
import { interceptOfficialWebsite, OFFICIAL_WEBSITE_URL } from "../shared/links";
import {
  clampSidebarWidth,
  readSidebarCollapsed,
  readSidebarWidth,
  storeSidebarCollapsed,
  storeSidebarWidth,
} from "../page_state/storage";
import { CharacterRail } from "./CharacterRail";
import { ConfirmHost } from "./ConfirmBox";
import { SessionList } from "./SessionList";
import "./sidebar.css";

const RESIZING_CLASS = "is-resizing-sidebar";

export function Sidebar({ hidden }: { hidden: boolean }) {
  const [width, setWidth] = useState(readSidebarWidth);
  const [collapsed, setCollapsed] = useState(readSidebarCollapsed);
  const rootRef = useRef<HTMLElement>(null);
  const dragging = useRef<{ left: number; width: number } | null>(null);
  const endDrag = useRef<(() => void) | null>(null);

  useEffect(() => () => endDrag.current?.(), []);

  const startDrag = useCallback((e: ReactPointerEvent<HTMLDivElement>) => {
    if (e.button !== undefined && e.button !== 0) return;
    e.preventDefault();
    const left = rootRef.current?.getBoundingClientRect().left ?? 0;
    // The width is stored only once the pointer has moved (0 = not yet).
    dragging.current = { left, width: 0 };
    document.body.classList.add(RESIZING_CLASS);
    const onMove = (ev: PointerEvent | MouseEvent) => {
      const d = dragging.current;
      if (!d) return;
      const next = clampSidebarWidth(ev.clientX - d.left);
      d.width = next;
      setWidth(next);
    };
    const finish = () => {
      const d = dragging.current;
      dragging.current = null;
      document.body.classList.remove(RESIZING_CLASS);
      window.removeEventListener("pointermove", onMove);
      window.removeEventListener("pointerup", onUp);
      window.removeEventListener("pointercancel", onUp);
      endDrag.current = null;
      return d;
    };
    const onUp = () => {
      const d = finish();
      if (d && d.width > 0) storeSidebarWidth(d.width);
    };
    window.addEventListener("pointermove", onMove);
    window.addEventListener("pointerup", onUp);
    window.addEventListener("pointercancel", onUp);
    endDrag.current = () => void finish();
  }, []);

  const toggle = () => {
    setCollapsed((c) => {
      storeSidebarCollapsed(!c);
      return !c;
    });
  };

  const classes = ["sidebar", collapsed ? "is-collapsed" : "", hidden ? "is-hidden" : ""].filter(Boolean).join(" ");
  return (
    <aside
      ref={rootRef}
      className={classes}
      style={collapsed ? undefined : { width }}
      data-width={width}
      aria-hidden={hidden || undefined}
    >
      <header className="sidebar-header">
        {!collapsed && (
          <div className="sidebar-brand">
            <img className="sidebar-logo" src="/logo-avatar.png" alt="" width={28} height={28} />
            <div className="sidebar-brand-text">
              <span className="sidebar-title">维萨洛工作台</span>
              <a
                className="sidebar-website"
                href={OFFICIAL_WEBSITE_URL}
                target="_blank"
                rel="noopener noreferrer"
                onClick={interceptOfficialWebsite}
              >
                {OFFICIAL_WEBSITE_URL.replace(/^https:\/\//, "")}
              </a>
            </div>
          </div>
        )}
        <button
          type="button"
          className="icon-button"
          onClick={toggle}
          title={collapsed ? "展开侧边栏" : "收起侧边栏"}
          aria-label={collapsed ? "展开侧边栏" : "收起侧边栏"}
        >
          {collapsed ? <PanelLeftOpen size={18} /> : <PanelLeftClose size={18} />}
        </button>
      </header>
      {!collapsed && (
        <div className="sidebar-body">
          <CharacterRail />
          <SessionList />
        </div>
      )}
      <ConfirmHost />
      {!collapsed && (
        <div className="sidebar-resize-handle" role="separator" aria-orientation="vertical" onPointerDown={startDrag} />
      )}
    </aside>
  );
}
