// A streaming answer draws its settled blocks once: each chunk renders only the open tail after
// them, and what is drawn after every chunk is what a full render of the text so far gives.
import { render } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { Markdown } from "./Markdown";
import { renderMarkdown, renderStreaming, type StreamingHtml } from "./markdown";

// Every text rendered goes through the parser's render once.
const parsed = vi.hoisted(() => ({ texts: [] as string[] }));
vi.mock("markdown-it", async (original) => {
  const actual = (await original<{ default: { prototype: { render: (src: string, env?: unknown) => string } } }>()).default;
  const render = actual.prototype.render;
  actual.prototype.render = function (this: unknown, src: string, env?: unknown) {
    parsed.texts.push(src);
    return render.call(this, src, env);
  };
  return { default: actual };
});

const code = (lang: string, lines: number) => "```" + lang + "\n" + Array.from({ length: lines }, (_, k) => `const v${k} = f(${k});`).join("\n") + "\n```";
const table = "| 项目 | 状态 |\n| --- | --- |\n| 第 1 项 | 完成 |\n| 第 2 项 | 进行中 |";
const rich = `### 回复\n\n这是**整理后的**代码与表格：\n\n${code("js", 5)}\n\n${table}\n\n${code("python", 4)}\n\n消息结束。`;

// Texts where a later line changes how earlier lines read, one kind each.
const TEXTS: [string, string][] = [
  ["a rich answer: heading, code, a table", rich],
  ["a loose list and a list that a paragraph ends", "- 一\n- 二\n\n- 三\n\n段落\n\n1. 甲\n2. 乙\n\n   续行\n3. 丙\n\n尾"],
  ["nested lists and a list item with code", "- 外层\n  - 内层\n    - 更深\n\n  外层续\n\n- 第二项\n\n  ```sh\n  ls\n\n  pwd\n  ```\n\n结束"],
  ["a quote with a lazy line, then a list that interrupts it", "> 引用\n懒惰续行\n- 列表\n\n> 第二段引用\n\n正文"],
  ["setext headings and rules", "标题一\n===\n\n段落\n---\n\n***\n\n标题二\n---\n\n文字"],
  ["fenced code with blank lines, an unclosed fence at the end", "前文\n\n```\n第一行\n\n\n第三行\n```\n\n中间\n\n~~~\n未闭合\n\n仍在代码里"],
  ["indented code after a paragraph and after a blank line", "段落\n    不是代码\n\n    是代码\n\n    仍是代码\n\n后文"],
  ["a table that grows row by row, then text", "表前\n\n| a | b |\n|---|---|\n| 1 | 2 |\n| 3 | 4 |\n\n表后"],
  ["links, breaks and inline marks across lines", "第一行 https://example.com/a\n第二行 **粗\n体** 和 `代码`\n\n[链接](https://example.com/b) 结束"],
  ["footnotes, drawn whole", "正文[^1]\n\n另一段[^2]\n\n[^1]: 注一\n[^2]: 注二"],
  ["a reference link defined after its use", "见 [文档][doc]\n\n更多\n\n[doc]: https://example.com/doc"],
  ["carriage returns", "第一段\r\n\r\n- 项\r\n- 项二\r\n\r\n结尾"],
];

// The text in pieces of `size` characters, as a stream would bring it.
const prefixes = (text: string, size: number) => Array.from({ length: Math.ceil(text.length / size) }, (_, i) => text.slice(0, (i + 1) * size));

describe("a streaming text's drawing", () => {
  it.each(TEXTS)("%s: after every chunk the settled HTML and the tail are the full render", (_, text) => {
    for (const size of [1, 3, 17]) {
      let state: StreamingHtml | null = null;
      for (const prefix of prefixes(text, size)) {
        state = renderStreaming(prefix, state);
        expect(state.settledHtml + state.tailHtml, `${size}-character chunks, at ${JSON.stringify(prefix.slice(-20))}`).toBe(renderMarkdown(prefix, false));
      }
    }
  });

  it("renders each settled block once, however many chunks follow it", () => {
    const blocks = Array.from({ length: 40 }, (_, i) => `## 第 ${i} 节\n\n第 ${i} 节的正文，讲一点东西。\n\n${code("ts", 3)}`);
    const text = blocks.join("\n\n");
    parsed.texts = [];
    let state: StreamingHtml | null = null;
    const chunks = prefixes(text, 5);
    for (const prefix of chunks) state = renderStreaming(prefix, state);
    expect(state!.settledSource.length).toBeGreaterThan(text.length * 0.9);
    // What was rendered: the settled blocks once, and per chunk its open tail (one block at most,
    // under 150 characters here), against about 100 times the text for a full render per chunk.
    const longestBlock = Math.max(...text.split("\n\n").map((b) => b.length)) + 5;
    const rendered = parsed.texts.reduce((n, t) => n + t.length, 0);
    expect(rendered).toBeLessThanOrEqual(text.length + chunks.length * longestBlock);
    expect(chunks.reduce((n, p) => n + p.length, 0)).toBeGreaterThan(rendered * 20);
  });

  it("starts over when the text is replaced rather than grown", () => {
    const a = renderStreaming("# 一\n\n第一段\n\n第二段", null);
    expect(a.settledSource).toBe("# 一\n\n第一段\n\n");
    const b = renderStreaming("# 一\n\n第一段改\n\n第二段", a);
    expect(b.reset).toBe(true);
    expect(b.settledHtml + b.tailHtml).toBe(renderMarkdown("# 一\n\n第一段改\n\n第二段", false));
  });
});

describe("the Markdown view of a streaming answer", () => {
  it("keeps the drawn nodes of settled blocks, and the settled answer is the full render", () => {
    const text = [rich, rich.replace("回复", "第二个回复"), "- 最后\n- 一个列表"].join("\n\n");
    const pieces = prefixes(text, 7);
    const view = render(<Markdown text={pieces[0]} live />);
    const el = () => view.container.querySelector(".markdown")!;
    let heading: Element | null = null;
    for (const prefix of pieces) {
      view.rerender(<Markdown text={prefix} live />);
      expect(el().innerHTML).toBe(renderMarkdown(prefix, false));
      // Once the heading has settled, it is the same node to the end.
      if (!heading && prefix.includes("这是")) heading = el().querySelector("h3");
      if (heading) expect(el().querySelector("h3")).toBe(heading);
    }
    expect(heading).toBeTruthy();
    const table = el().querySelector("table");
    view.rerender(<Markdown text={text} />);
    expect(el().innerHTML).toBe(renderMarkdown(text));
    // Equal to the full render already, so the settled answer keeps its nodes too.
    expect(el().querySelector("table")).toBe(table);
  });

  it("a final text that differs from the streamed one is drawn whole", () => {
    const view = render(<Markdown text={"# 标题\n\n正文"} live />);
    view.rerender(<Markdown text={"# 标题\n\n正文。补上的结尾[^1]\n\n[^1]: 注"} />);
    expect(view.container.querySelector(".markdown")!.innerHTML).toBe(renderMarkdown("# 标题\n\n正文。补上的结尾[^1]\n\n[^1]: 注"));
    expect(view.container.querySelector(".footnotes")).toBeTruthy();
  });
});
