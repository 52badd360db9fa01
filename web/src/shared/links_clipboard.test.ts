import { afterEach, describe, expect, it, vi } from "vitest";
import { installBridge } from "../test/fake_bridge";
import { copyText } from "./clipboard";
import { interceptExternalLink, OPEN_LINK_FAILED, openExternalUrl } from "./links";

afterEach(() => vi.unstubAllGlobals());

describe("external links", () => {
  it.each([
    [{ ok: true, data: null, error: null }, { ok: true, data: null, error: null }],
    [{ ok: false, data: null, error: null }, { ok: false, data: null, error: OPEN_LINK_FAILED }],
    [{ ok: false, data: null, error: "不支持的链接" }, { ok: false, data: null, error: "不支持的链接" }],
  ])("a reply %j reaches the caller as %j", async (reply, expected) => {
    const bridge = installBridge(() => reply);
    expect(await openExternalUrl("  https://example.org/a  ")).toEqual(expected);
    expect(bridge.invoke).toHaveBeenCalledWith("open_external_url_cmd", { url: "https://example.org/a" });
  });

  it("leaves the click alone in a browser", () => {
    const click = new MouseEvent("click", { cancelable: true });
    interceptExternalLink(click, "https://example.org");
    expect(click.defaultPrevented).toBe(false);
  });
});

describe("copyText", () => {
  it("fails at once on an empty text", async () => {
    const bridge = installBridge();
    expect(await copyText("")).toBe(false);
    expect(bridge.invoke).not.toHaveBeenCalled();
  });

  it("uses the back end first, then the browser clipboard, then the copy command", async () => {
    const writeText = vi.fn(async () => {
      throw new Error("denied");
    });
    vi.stubGlobal("navigator", { ...navigator, clipboard: { writeText } });
    const execCommand = vi.fn(() => true);
    document.execCommand = execCommand;
    const bridge = installBridge(() => ({ ok: false, data: null, error: "剪贴板不可用" }));
    expect(await copyText("abc")).toBe(true);
    expect(bridge.invoke).toHaveBeenCalledWith("write_clipboard_text_cmd", { text: "abc" });
    expect(writeText).toHaveBeenCalledWith("abc");
    expect(execCommand).toHaveBeenCalledWith("copy");
    expect(document.querySelector("textarea")).toBeNull();
  });
});
