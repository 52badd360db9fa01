import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { installBridge } from "../test/fake_bridge";
import { ContextMenuHost } from "./ContextMenu";
import { isMacPlatform, MESSAGE_BUBBLE_ATTRIBUTE, menuFor, placeMenu, runMenuAction } from "../shared/context_menu";

function mount(html: string) {
  const host = document.createElement("div");
  host.innerHTML = html;
  document.body.appendChild(host);
  return host;
}

afterEach(() => {
  document.body.innerHTML = "";
  window.getSelection()?.removeAllRanges();
});

const summary = (model: ReturnType<typeof menuFor>) =>
  model?.items.map((i) => `${i.label}${i.shortcut ? " " + i.shortcut : ""}${i.disabled ? " (disabled)" : ""}`);

describe("which menu a right click opens", () => {
  it.each(["checkbox", "radio", "button", "submit", "range", "file", "color", "hidden", "image", "reset"])(
    "none on an input of type %s",
    (type) => {
      const host = mount(`<input type="${type}">`);
      expect(menuFor(host.querySelector("input"), false)).toBeNull();
    },
  );

  it.each([
    ["a disabled input", `<input type="text" disabled>`],
    ["a read-only text area", `<textarea readonly></textarea>`],
    ["plain text", `<p>hello</p>`],
    ["contenteditable=false", `<div contenteditable="false"><span>x</span></div>`],
  ])("none on %s", (_name, html) => {
    const host = mount(html);
    expect(menuFor(host.firstElementChild!.firstElementChild ?? host.firstElementChild, false)).toBeNull();
  });

  it("on an empty text input: copy and cut disabled, paste enabled, Ctrl shortcuts off macOS", () => {
    const host = mount(`<input type="text">`);
    expect(summary(menuFor(host.querySelector("input"), false))).toEqual([
      "复制 Ctrl+C (disabled)",
      "剪切 Ctrl+X (disabled)",
      "粘贴 Ctrl+V",
    ]);
  });

  it("on macOS with a selection in a text area: everything enabled, ⌘ shortcuts", () => {
    const host = mount(`<textarea>hello world</textarea>`);
    const area = host.querySelector("textarea")!;
    area.setSelectionRange(0, 5);
    const model = menuFor(area, true);
    expect(summary(model)).toEqual(["复制 ⌘C", "剪切 ⌘X", "粘贴 ⌘V"]);
    expect(model!.selectedText).toBe("hello");
  });

  it("on an input type without a caret (email) it still opens, with copy off", () => {
    const host = mount(`<input type="email" value="a@b.c">`);
    expect(summary(menuFor(host.querySelector("input"), false))?.[0]).toBe("复制 Ctrl+C (disabled)");
  });

  it("on an element inside a contenteditable host", () => {
    const host = mount(`<div contenteditable="true"><b>bold</b></div>`);
    expect(menuFor(host.querySelector("b"), false)?.kind).toBe("edit");
  });

  it("copy alone over a selection inside a message bubble, nothing without one", () => {
    const host = mount(`<div ${MESSAGE_BUBBLE_ATTRIBUTE}><p>回复的内容</p></div><p id="out">外面</p>`);
    const p = host.querySelector("p")!;
    expect(menuFor(p, false)).toBeNull();
    const range = document.createRange();
    range.selectNodeContents(p);
    window.getSelection()!.addRange(range);
    expect(summary(menuFor(p, false))).toEqual(["复制"]);
    expect(menuFor(host.querySelector("#out"), false)).toBeNull();
  });
});

describe("platform", () => {
  const webkitUa = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)";
  it.each([
    ["Linux x86_64", webkitUa, false],
    ["MacIntel", webkitUa, true],
    ["", webkitUa, true],
    ["", "Mozilla/5.0 (X11; Linux x86_64)", false],
  ])("platform %j with that user agent is macOS: %s", (platform, userAgent, mac) => {
    expect(isMacPlatform({ platform, userAgent })).toBe(mac);
  });
});

describe("menu placement", () => {
  it.each([
    [100, 100, "edit", { left: 100, top: 100 }],
    [1190, 790, "edit", { left: 1200 - 160 - 8, top: 800 - 126 - 8 }],
    [1190, 790, "selection", { left: 1032, top: 800 - 50 - 8 }],
    [2, 3, "edit", { left: 8, top: 8 }],
  ] as const)("at (%i, %i) for a %s menu", (x, y, kind, expected) => {
    expect(placeMenu(x, y, kind, { width: 1200, height: 800 })).toEqual(expected);
  });
});

describe("menu actions", () => {
  it("cut copies the selection, removes it and fires an input event", async () => {
    const bridge = installBridge();
    const host = mount(`<input type="text" value="hello world">`);
    const input = host.querySelector("input")!;
    const seen: string[] = [];
    input.addEventListener("input", () => seen.push(input.value));
    input.setSelectionRange(5, 11);
    expect(await runMenuAction(menuFor(input, false)!, "cut")).toBe(true);
    expect(bridge.invoke).toHaveBeenCalledWith("write_clipboard_text_cmd", { text: " world" });
    expect(input.value).toBe("hello");
    expect(seen).toEqual(["hello"]);
  });

  it("paste inserts the clipboard text at the caret", async () => {
    vi.stubGlobal("navigator", { ...navigator, clipboard: { readText: async () => "XY", writeText: async () => {} } });
    const host = mount(`<textarea>abcd</textarea>`);
    const area = host.querySelector("textarea")!;
    area.setSelectionRange(2, 2);
    const inputs = vi.fn();
    area.addEventListener("input", inputs);
    expect(await runMenuAction(menuFor(area, false)!, "paste")).toBe(true);
    expect(area.value).toBe("abXYcd");
    expect(area.selectionStart).toBe(4);
    expect(inputs).toHaveBeenCalledTimes(1);
    vi.unstubAllGlobals();
  });

  it("the host replaces the browser menu everywhere and opens only where a menu applies", () => {
    render(
      <>
        <input type="checkbox" aria-label="box" />
        <input type="text" aria-label="field" />
        <ContextMenuHost />
      </>,
    );
    const onBox = new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 10, clientY: 10 });
    act(() => void screen.getByLabelText("box").dispatchEvent(onBox));
    expect(onBox.defaultPrevented).toBe(true);
    expect(screen.queryByRole("menu")).toBeNull();

    fireEvent.contextMenu(screen.getByLabelText("field"), { clientX: 20, clientY: 30 });
    const menu = screen.getByRole("menu");
    expect(menu.style.left).toBe("20px");
    expect(screen.getByRole("menuitem", { name: /复制/ }).hasAttribute("disabled")).toBe(true);
    expect(screen.getByRole("menuitem", { name: /粘贴/ }).hasAttribute("disabled")).toBe(false);
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("menu")).toBeNull();
  });
});
