import { act, fireEvent, render, screen } from "@testing-library/react";
import { MemoryRouter } from "react-router-dom";
import { describe, expect, it } from "vitest";
import { installBridge } from "../test/fake_bridge";
import { STORAGE_KEYS } from "../page_state/storage";
import { Sidebar } from "./Sidebar";

const sidebar = () => document.querySelector<HTMLElement>(".sidebar")!;
const handle = () => document.querySelector<HTMLElement>(".sidebar-resize-handle")!;

const pointer = (type: string, clientX: number) => act(() => void window.dispatchEvent(new MouseEvent(type, { clientX })));

function drag(toX: number[]) {
  fireEvent.pointerDown(handle(), { button: 0, clientX: sidebar().offsetWidth });
  for (const x of toX) pointer("pointermove", x);
}

describe("sidebar geometry", () => {
  it.each([
    ["600", 252],
    ["179", 252],
    ["abc", 252],
    ["", 252],
    ["180", 180],
    ["480", 480],
    ["300", 300],
  ])("a stored width of %j gives %i px", (stored, width) => {
    localStorage.setItem(STORAGE_KEYS.sidebarWidth, stored);
    render(<MemoryRouter><Sidebar hidden={false} /></MemoryRouter>);
    expect(sidebar().style.width).toBe(`${width}px`);
  });

  it("clamps a drag to 180..480 and stores the final width on release", () => {
    render(<MemoryRouter><Sidebar hidden={false} /></MemoryRouter>);
    drag([100]);
    expect(sidebar().style.width).toBe("180px");
    expect(document.body.classList.contains("is-resizing-sidebar")).toBe(true);
    expect(localStorage.getItem(STORAGE_KEYS.sidebarWidth)).toBeNull();
    pointer("pointermove", 900);
    expect(sidebar().style.width).toBe("480px");
    pointer("pointermove", 333);
    pointer("pointerup", 333);
    expect(localStorage.getItem(STORAGE_KEYS.sidebarWidth)).toBe("333");
    expect(document.body.classList.contains("is-resizing-sidebar")).toBe(false);
    // Moves after the release change nothing.
    pointer("pointermove", 200);
    expect(sidebar().style.width).toBe("333px");
  });

  it("remembers the collapsed state as a flag that is removed, not set to 0", () => {
    render(<MemoryRouter><Sidebar hidden={false} /></MemoryRouter>);
    fireEvent.click(screen.getByRole("button", { name: "收起侧边栏" }));
    expect(localStorage.getItem(STORAGE_KEYS.sidebarCollapsed)).toBe("1");
    expect(sidebar().classList.contains("is-collapsed")).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "展开侧边栏" }));
    expect(localStorage.getItem(STORAGE_KEYS.sidebarCollapsed)).toBeNull();
  });

  it("opens the web address through the back end inside the desktop shell", () => {
    const bridge = installBridge();
    render(<MemoryRouter><Sidebar hidden={false} /></MemoryRouter>);
    const link = document.querySelector<HTMLAnchorElement>(".sidebar-website")!;
    const click = new MouseEvent("click", { bubbles: true, cancelable: true });
    link.dispatchEvent(click);
    expect(click.defaultPrevented).toBe(true);
    expect(bridge.invoke).toHaveBeenCalledWith("open_official_website_cmd");
  });
});
