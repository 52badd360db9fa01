// Markdown of answers as chat users expect it: code blocks with their language and a copy button,
// GFM task lists as check marks, footnotes with their definitions, and a plain-text copy that keeps
// the numbers of ordered lists and headings.
import { act, fireEvent, render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { installStreamBridge, okEnvelope } from "../test/stream_bridge";
import { Markdown } from "./Markdown";
import { renderMarkdown, toPlainText } from "./markdown";

const html = (source: string) => {
  const host = document.createElement("div");
  host.innerHTML = renderMarkdown(source);
  return host;
};

describe("code blocks", () => {
  it.each([
    ["```ts\nconst a = 1;\nconst b = 2;\n```", "ts", "language-ts"],
    ["```\nplain\n```", "代码", null],
    ['```"><img src=x onerror=alert(1)>\nx\n```', '"><img', null],
  ])("%j shows its label %j and a copy button over the code", (source, label, codeClass) => {
    const host = html(source);
    const block = host.querySelector(".code-block")!;
    expect(block.querySelector(".code-lang")!.textContent).toBe(label);
    expect(block.querySelector("button.code-copy")!.textContent).toBe("复制");
    const code = block.querySelector("pre code")!;
    if (codeClass) expect(code.className).toBe(codeClass);
    expect(host.querySelector("img, [onerror]")).toBeNull();
  });

  it("复制 copies the block's code as it stands, without the label", async () => {
    const env = installStreamBridge(() => okEnvelope());
    const { container } = render(<Markdown text={"```python\nprint(1)\nprint(2)\n```"} />);
    await act(async () => fireEvent.click(container.querySelector("button.code-copy")!));
    expect(env.invoked("write_clipboard_text_cmd")).toEqual([{ text: "print(1)\nprint(2)\n" }]);
    expect(container.querySelector("button.code-copy")!.textContent).toBe("已复制");
  });
});

describe("task lists and footnotes", () => {
  it("task items start with a check mark instead of their brackets", () => {
    const host = html("- [x] 写周报\n- [ ] 发邮件\n- 普通一项\n- [y] 不是任务");
    const items = [...host.querySelectorAll("li")];
    expect(items.map((li) => li.textContent)).toEqual(["☑ 写周报", "☐ 发邮件", "普通一项", "[y] 不是任务"]);
    expect(items.map((li) => li.classList.contains("task-list-item"))).toEqual([true, true, false, false]);
    expect(items[0].querySelector(".task-box")!.getAttribute("aria-label")).toBe("已完成");
  });

  it("a footnote reference is a numbered mark and its definition is listed below", () => {
    const host = html("结论见文献[^src]，另见[^2]。\n\n[^src]: 年度报告 **2024**\n[^2]: 附录 B");
    expect([...host.querySelectorAll("sup.footnote-ref")].map((s) => s.textContent)).toEqual(["[1]", "[2]"]);
    const notes = [...host.querySelectorAll(".footnotes li")];
    expect(notes.map((n) => n.textContent!.trim())).toEqual(["年度报告 2024", "附录 B"]);
    expect(notes[0].querySelector("strong")!.textContent).toBe("2024");
    expect(host.textContent).not.toContain("[^src]");
    expect(host.querySelector("a[href^='#']")).toBeNull();
  });
});

describe("the plain text of a message", () => {
  it.each([
    ["1. 第一步\n2. 第二步", "1. 第一步\n2. 第二步"],
    ["## 1. 背景\n正文", "1. 背景\n正文"],
    ["- 甲\n* 乙", "甲\n乙"],
    ["- [x] 完成\n- [ ] 未完成\n1. [ ] 待办", "☑ 完成\n☐ 未完成\n1. ☐ 待办"],
    ["**粗体** 与 `code`", "粗体 与 code"],
  ])("%j → %j", (source, plain) => expect(toPlainText(source)).toBe(plain));
});
