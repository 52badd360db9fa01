// The Markdown renderer is a chunk loaded on first need. Before it is in, a built-in welcome text is
// drawn from its kept HTML, and an update that brings any other text is held back whole until the
// renderer is in: no commit ever shows a bubble without its text. Each case starts from a fresh
// copy of the Markdown modules, whose renderer is not loaded yet.
import { act, fireEvent, render } from "@testing-library/react";
import { useState } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { DEFAULT_PERSONA, welcomeContent } from "./persona";

const WELCOME = welcomeContent(DEFAULT_PERSONA);
const STORED = "## 已保存的回答\n\n- 第一条\n- **第二条**";

// The renderer's import: counted, and held until `release` when `gated`; `broken` makes it fail.
const load = vi.hoisted(() => ({ imports: 0, gated: false, broken: false, release: () => {} }));

beforeEach(() => {
  vi.resetModules();
  load.imports = 0;
  load.gated = false;
  load.broken = false;
  vi.doMock("./markdown_render", async (original) => {
    load.imports++;
    if (load.gated) await new Promise<void>((r) => (load.release = r));
    if (load.broken) throw new Error("chunk missing");
    return original();
  });
});

async function freshModules() {
  const { Markdown } = await import("./Markdown");
  const markdown = await import("./markdown");
  return { Markdown, ...markdown };
}

// Every state of the document the commits produced, as the text and HTML of the bubbles.
function recordCommits(root: HTMLElement) {
  const seen: string[] = [];
  const take = () => seen.push([...root.querySelectorAll(".bubble")].map((b) => b.innerHTML).join(" | "));
  new MutationObserver(take).observe(root, { childList: true, subtree: true, characterData: true });
  return seen;
}

describe("the Markdown view before the renderer is loaded", () => {
  it("draws a built-in welcome text in the first commit without loading the renderer", async () => {
    const { Markdown, renderMarkdown, markdownRendererLoaded } = await freshModules();
    const { container } = render(<Markdown text={WELCOME} />);
    expect(container.querySelector(".markdown h3")).not.toBeNull();
    expect(container.querySelector(".markdown")!.innerHTML).toBe(renderMarkdown(WELCOME));
    await act(async () => new Promise((r) => setTimeout(r, 20)));
    expect(load.imports).toBe(0);
    expect(markdownRendererLoaded()).toBe(false);
  });

  it.each([
    { label: "an update from a reply (a session opened at start)", send: (go: () => void) => act(async () => void Promise.resolve().then(go)) },
    { label: "an update from a click (a message sent)", send: (_go: () => void, button: HTMLElement) => act(async () => void fireEvent.click(button)) },
  ])("$label that brings another text is held back whole until the renderer is in", async ({ send }) => {
    const { Markdown, loadMarkdownRenderer } = await freshModules();
    load.gated = true;
    let open!: () => void;
    function Chat() {
      const [shown, setShown] = useState(false);
      open = () => setShown(true);
      return (
        <div>
          <div className="bubble">
            <Markdown text={WELCOME} />
          </div>
          {shown && (
            <div className="bubble">
              <Markdown text={STORED} />
            </div>
          )}
          <p className="count">{shown ? "2 条" : "1 条"}</p>
          <button type="button" onClick={() => setShown(true)}>
            open
          </button>
        </div>
      );
    }
    const { container } = render(<Chat />);
    const commits = recordCommits(container);
    await send(() => open(), container.querySelector("button")!);
    // The update waits: the view is as it was, and the renderer is on its way.
    expect(container.querySelectorAll(".bubble")).toHaveLength(1);
    expect(container.querySelector(".count")!.textContent).toBe("1 条");
    expect(load.imports).toBe(1);
    await act(async () => {
      load.release();
      await loadMarkdownRenderer();
    });
    const bubbles = container.querySelectorAll(".bubble");
    expect(bubbles).toHaveLength(2);
    expect(bubbles[1].querySelector(".markdown h2")!.textContent).toBe("已保存的回答");
    expect(bubbles[1].querySelector(".markdown strong")!.textContent).toBe("第二条");
    expect(container.querySelector(".count")!.textContent).toBe("2 条");
    // No commit showed the second bubble without its text.
    expect(commits.filter((c) => c.includes(" | ") && !c.includes("已保存的回答"))).toEqual([]);
    expect(load.imports).toBe(1);
  });

  it("a streaming text waits for the renderer too, then draws as it streams", async () => {
    const { Markdown, loadMarkdownRenderer } = await freshModules();
    load.gated = true;
    const { container, rerender } = render(<div className="bubble" />);
    await act(async () => rerender(<div className="bubble"><Markdown text="流式**回答**" live /></div>));
    expect(container.querySelector(".markdown")).toBeNull();
    await act(async () => {
      load.release();
      await loadMarkdownRenderer();
    });
    expect(container.querySelector(".markdown strong")!.textContent).toBe("回答");
    await act(async () => rerender(<div className="bubble"><Markdown text={"流式**回答**\n\n第二段"} live /></div>));
    expect(container.querySelectorAll(".markdown p")).toHaveLength(2);
  });

  it("asks for the renderer once, however many texts and loads ask", async () => {
    const { loadMarkdownRenderer, renderMarkdown } = await freshModules();
    const loads = [loadMarkdownRenderer(), loadMarkdownRenderer()];
    expect(loads[0]).toBe(loads[1]);
    await Promise.all(loads);
    await loadMarkdownRenderer();
    expect(renderMarkdown(STORED)).toContain("<h2>已保存的回答</h2>");
    expect(load.imports).toBe(1);
  });

  it("should the renderer fail to load, a text is shown as escaped plain text, never as HTML", async () => {
    const { Markdown, loadMarkdownRenderer } = await freshModules();
    load.broken = true;
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const text = '<img src=x onerror="alert(1)">\n第二行 & 结束';
    let drawn: Element | null = null;
    await act(async () => {
      drawn = render(<Markdown text={text} />).container;
      await loadMarkdownRenderer();
    });
    drawn = drawn!.querySelector(".markdown")!;
    expect(drawn.querySelector("img")).toBeNull();
    expect(drawn.querySelector("p")!.textContent).toBe('<img src=x onerror="alert(1)">\n第二行 & 结束');
    expect(drawn.querySelectorAll("br")).toHaveLength(1);
    expect(error).toHaveBeenCalledOnce();
  });
});

describe("the renderer's load after the start", () => {
  it("begins a moment after the page started, not with its first view", async () => {
    vi.useFakeTimers();
    try {
      const { loadRendererAfterStart, RENDERER_LOAD_DELAY_MS } = await import("../shell/renderer_load");
      const { markdownRendererLoaded, loadMarkdownRenderer } = await import("./markdown");
      loadRendererAfterStart();
      vi.advanceTimersByTime(RENDERER_LOAD_DELAY_MS - 1);
      expect(load.imports).toBe(0);
      vi.advanceTimersByTime(1);
      vi.useRealTimers();
      await loadMarkdownRenderer();
      expect(markdownRendererLoaded()).toBe(true);
      expect(load.imports).toBe(1);
    } finally {
      vi.useRealTimers();
    }
  });
});
