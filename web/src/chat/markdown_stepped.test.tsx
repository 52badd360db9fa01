// A huge text is parsed and drawn in steps with the page going on in between, and what it shows in
// the end is what the whole render shows: the same elements and text, its large blocks' pieces
// aside. A text that changes while it is drawn ends as the latest text, nothing of an older one
// left or drawn twice; a code block that grew keeps the parts it drew.
import { act, fireEvent, render } from "@testing-library/react";
import MarkdownIt from "markdown-it";
import footnote from "markdown-it-footnote";
import { describe, expect, it } from "vitest";
import { installStreamBridge, okEnvelope } from "../test/stream_bridge";
import { Markdown, STEPPED_FROM } from "./Markdown";
import { renderMarkdown } from "./markdown";
import { parseInSteps, sanitizedNodes, type DrawnBlock } from "./markdown_render";

const codeLines = (n: number, tag = "") => Array.from({ length: n }, (_, i) => `  let v_${i} = f(${i}, "${tag}<&>"); // 第 ${i} 行`).join("\n");
const tableRows = (n: number) =>
  ["| 序号 | 名称 | 数值 |", "|---|---|---:|", ...Array.from({ length: n }, (_, i) => `| ${i} | **项目** ${i} | ${i * 7}[^${(i % 300) + 1}] |`)].join("\n");
const notes = (n: number) => Array.from({ length: n }, (_, i) => `[^${i + 1}]: 第 ${i + 1} 条脚注，见 https://example.com/${i}`).join("\n");

const codeTableNotes = `开始。\n\n\`\`\`js\n${codeLines(1500)}\n\`\`\`\n\n${tableRows(700)}\n\n${notes(300)}\n\n〔完〕`;
const TEXTS: [string, string][] = [
  ["a long code block, a table, footnotes", codeTableNotes],
  ["one line without a break", "这是一行没有换行的很长的文字，".repeat(Math.ceil(STEPPED_FROM / 10)) + "a".repeat(9000) + "😀".repeat(5000)],
  ["a paragraph of many short lines", Array.from({ length: 3500 }, (_, i) => `第 ${i} 行 *强调* \`码\``).join("\n")],
  [
    "lists, quotes and headings around a long code block",
    `# 标题\n\n- 一\n- 二\n\n  续\n\n> 引用\n懒惰续行\n\n${"```\n" + codeLines(1800, "x") + "\n```"}\n\n1. 甲\n2. 乙\n\n[链接][doc]\n\n[doc]: https://example.com/doc`,
  ],
];

// The element with every piece's wrapper taken away and its text nodes joined.
function unwrapped(el: Element): string {
  const copy = el.cloneNode(true) as Element;
  for (const w of copy.querySelectorAll(".code-part, .text-part")) w.replaceWith(...w.childNodes);
  copy.normalize();
  return copy.innerHTML;
}
function whole(text: string): string {
  const host = document.createElement("div");
  host.innerHTML = renderMarkdown(text, false);
  host.normalize();
  return host.innerHTML;
}
const markdownOf = (c: HTMLElement) => c.querySelector<HTMLElement>(".markdown")!;
const drawing = (c: HTMLElement) => markdownOf(c).hasAttribute("data-drawing");
const tick = () => new Promise<void>((r) => setTimeout(r, 0));
async function drawn(c: HTMLElement) {
  for (let i = 0; i < 20000 && drawing(c); i++) await act(tick);
  expect(drawing(c)).toBe(false);
}

describe("a huge text drawn in steps", () => {
  it.each(TEXTS)("%s: shows what the whole render shows, and the page ran while it was drawn", async (_, text) => {
    expect(text.length).toBeGreaterThanOrEqual(STEPPED_FROM);
    const view = render(<Markdown text={text} />);
    const c = view.container;
    let between = 0;
    const count = () => {
      if (c.querySelector(".markdown") && drawing(c)) {
        between++;
        setTimeout(count, 0);
      }
    };
    setTimeout(count, 0);
    await drawn(c);
    expect(unwrapped(markdownOf(c))).toBe(whole(text));
    // Other tasks ran before it was done: the drawing was not one task.
    expect(between).toBeGreaterThan(0);
  });

  it("a code block's parts hold its code whole, and 复制 copies all of it", async () => {
    const env = installStreamBridge(() => okEnvelope());
    const code = codeLines(3000) + "\n";
    const { container: c } = render(<Markdown text={"```ts\n" + code + "```"} />);
    await drawn(c);
    expect(c.querySelectorAll(".code-block pre code .code-part").length).toBeGreaterThan(5);
    await act(async () => fireEvent.click(c.querySelector("button.code-copy")!));
    expect(env.invoked("write_clipboard_text_cmd")).toEqual([{ text: code }]);
  });
});

describe("a huge text that changes while it is drawn", () => {
  const grown = codeTableNotes + "\n\n追加的一段。";
  it.each([
    ["grown at its end", grown],
    ["replaced by another", "另一个回答\n\n```\n" + codeLines(2500, "y") + "\n```"],
    ["back to what it was drawing", codeTableNotes],
    ["made small", "**短**"],
  ])("%s: ends as the latest text, once", async (_, next) => {
    const view = render(<Markdown text={codeTableNotes} />);
    const c = view.container;
    // Part of the way: some of it drawn, not all.
    for (let i = 0; i < 40; i++) await act(tick);
    view.rerender(<Markdown text={"中间的一版\n\n" + codeTableNotes.slice(0, 90_000)} />);
    for (let i = 0; i < 5; i++) await act(tick);
    view.rerender(<Markdown text={next} />);
    if (next.length >= STEPPED_FROM) await drawn(c);
    expect(unwrapped(markdownOf(c))).toBe(whole(next));
    expect(c.querySelectorAll(".code-block").length).toBe((next.match(/^```/gm) ?? []).length / 2);
  });

  it("an answer streaming in pieces ends as its whole render, and the code it drew stays in place", async () => {
    const text = codeTableNotes;
    const view = render(<Markdown text={text.slice(0, STEPPED_FROM)} live />);
    const c = view.container;
    let firstPart: Element | null = null;
    for (let at = STEPPED_FROM; at < text.length; at += 7919) {
      view.rerender(<Markdown text={text.slice(0, at)} live />);
      for (let i = 0; i < 3; i++) await act(tick);
      firstPart ??= c.querySelector(".code-part");
    }
    view.rerender(<Markdown text={text} />);
    await drawn(c);
    expect(unwrapped(markdownOf(c))).toBe(whole(text));
    expect(firstPart).not.toBeNull();
    expect(c.querySelector(".code-part")).toBe(firstPart);
  });
});

describe("the footnotes' list", () => {
  // The plugin's own rule builds the list at the end; ours appends in place. The tokens are the same.
  it("has the tokens the plugin's own rule gives: repeated, inline, labelled and unused notes", () => {
    const text =
      "甲[^a] 乙[^b] 再引甲[^a] 内联^[行内 **注**] 未定义[^none]\n\n" +
      "[^a]: 注甲\n\n    第二段\n[^b]: 注乙\n[^unused]: 没人引用\n\n" +
      Array.from({ length: 60 }, (_, i) => `行 ${i}[^n${i}]\n\n[^n${i}]: 注 ${i}`).join("\n\n");
    const original = new MarkdownIt({ html: false, linkify: true, breaks: true }).use(footnote);
    const steps = parseInSteps(text);
    let r = steps.next();
    while (!r.done) r = steps.next();
    const shape = (ts: { type: string; content: string; meta: unknown; children: unknown[] | null }[]): unknown =>
      ts.map((t) => [t.type, t.content, JSON.stringify(t.meta), t.children ? shape(t.children as never) : null]);
    expect(shape(r.value.tokens as never)).toEqual(shape(original.parse(text, {}) as never));
  });
});

describe("a piece's markup", () => {
  it("goes through the sanitiser in its block's context: no script, links open outside", () => {
    const block: DrawnBlock = {
      open: "<table><thead><tr><th>a</th></tr></thead><tbody>",
      pieces: ['<tr><td><img src=x onerror="alert(1)"><a href="javascript:alert(1)">坏</a><a href="https://example.com">好</a><script>alert(2)</script></td></tr>'],
      close: "</tbody></table>",
      into: "tbody",
    };
    const host = document.createElement("tbody");
    host.append(...sanitizedNodes(block, 0));
    expect(host.querySelectorAll("tr").length).toBe(1);
    expect(host.querySelector("script, [onerror]")).toBeNull();
    const links = [...host.querySelectorAll("a")];
    expect(links.map((a) => a.getAttribute("href"))).toEqual([null, "https://example.com"]);
    expect(links[1].getAttribute("target")).toBe("_blank");
    expect(links[1].getAttribute("rel")).toBe("noopener noreferrer");
  });
});
