// Mounted once: takes over every right click of the page and shows the menu that
// shared/context_menu.ts describes for its target.
import { useEffect, useRef, useState } from "react";
import { menuFor, placeMenu, runMenuAction, type MenuModel } from "../shared/context_menu";

interface OpenMenu {
  model: MenuModel;
  left: number;
  top: number;
}

export function ContextMenuHost() {
  const [open, setOpen] = useState<OpenMenu | null>(null);
  const menuRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const onContextMenu = (e: MouseEvent) => {
      e.preventDefault();
      const model = menuFor(e.target);
      if (!model) {
        setOpen(null);
        return;
      }
      setOpen({ model, ...placeMenu(e.clientX, e.clientY, model.kind) });
    };
    document.addEventListener("contextmenu", onContextMenu);
    return () => document.removeEventListener("contextmenu", onContextMenu);
  }, []);

  useEffect(() => {
    if (!open) return;
    const close = () => setOpen(null);
    const onPointerDown = (e: PointerEvent | MouseEvent) => {
      if (menuRef.current && e.target instanceof Node && menuRef.current.contains(e.target)) return;
      close();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") close();
    };
    document.addEventListener("pointerdown", onPointerDown, true);
    document.addEventListener("mousedown", onPointerDown, true);
    document.addEventListener("keydown", onKey, true);
    window.addEventListener("resize", close);
    window.addEventListener("scroll", close, true);
    return () => {
      document.removeEventListener("pointerdown", onPointerDown, true);
      document.removeEventListener("mousedown", onPointerDown, true);
      document.removeEventListener("keydown", onKey, true);
      window.removeEventListener("resize", close);
      window.removeEventListener("scroll", close, true);
    };
  }, [open]);

  if (!open) return null;
  return (
    <div
      ref={menuRef}
      className={`context-menu context-menu-${open.model.kind}`}
      role="menu"
      style={{ left: open.left, top: open.top }}
    >
      {open.model.items.map((item) => (
        <button
          key={item.action}
          type="button"
          role="menuitem"
          className="context-menu-item"
          disabled={item.disabled}
          // Keep the field's focus and selection while the item is pressed.
          onMouseDown={(e) => e.preventDefault()}
          onClick={() => {
            const model = open.model;
            setOpen(null);
            void runMenuAction(model, item.action);
          }}
        >
          <span className="context-menu-label">{item.label}</span>
          {item.shortcut && <span className="context-menu-shortcut">{item.shortcut}</span>}
        </button>
      ))}
    </div>
  );
}
