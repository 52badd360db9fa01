// A huge text is drawn as plain text in parts: every character once, in order, none of it parsed as
// Markdown; a text that grows at its end keeps the parts it had, and another text starts over.
import { render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { Markdown, PLAIN_FROM, PLAIN_PART } from "./Markdown";

const parts = (root: HTMLElement) => [...root.querySelectorAll<HTMLElement>(".plain-part")];
const shown = (root: HTMLElement) => parts(root).map((p) => p.textContent).join("");

describe("huge texts as plain parts", () => {
  it.each([
    ["Markdown marks, kept as text", "# 标题 <b>x</b> [^1] | a | b |\n".repeat(Math.ceil(PLAIN_FROM / 20))],
    ["one line without a break", "很长的一行".repeat(PLAIN_FROM / 4)],
    // Each part boundary falls between the halves of a pair unless the cut moves back.
    ["surrogate pairs across every cut", "a" + "😀".repeat(PLAIN_FROM)],
  ])("%s: every character once, in parts no larger than a part", (_name, text) => {
    const view = render(<Markdown text={text} />);
    expect(view.container.querySelector(".markdown.is-plain")).not.toBeNull();
    expect(view.container.querySelector("h1, b, table, sup")).toBeNull();
    expect(shown(view.container)).toBe(text);
    for (const p of parts(view.container)) {
      expect(p.textContent!.length).toBeLessThanOrEqual(PLAIN_PART);
      expect(p.textContent).not.toMatch(/^[\udc00-\udfff]|[\ud800-\udbff]$/);
    }
  });

  it("a growing text keeps its parts and adds to the end; a different text is drawn afresh", () => {
    const start = "x".repeat(PLAIN_FROM + 10);
    const view = render(<Markdown text={start} live />);
    const first = parts(view.container)[0];
    const grown = start + "y".repeat(PLAIN_PART * 2 + 5);
    view.rerender(<Markdown text={grown} live />);
    expect(parts(view.container)[0]).toBe(first);
    expect(shown(view.container)).toBe(grown);
    const other = "z".repeat(PLAIN_FROM + 1);
    view.rerender(<Markdown text={other} />);
    expect(shown(view.container)).toBe(other);
    // Below the size it is Markdown again.
    view.rerender(<Markdown text={"**粗体**"} />);
    expect(view.container.querySelector(".is-plain")).toBeNull();
    expect(view.container.querySelector("strong")?.textContent).toBe("粗体");
  });
});
