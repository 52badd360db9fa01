// A part that throws while drawing is replaced by its raw text and a way on; the rest of the page
// stays, and the part draws again once asked to or once what it draws changes.
import { fireEvent, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { RENDER_ERROR_ATTRIBUTE, RenderGuard } from "./RenderGuard";

let failing = true;
function Fragile({ text }: { text: string }) {
  if (failing && text.includes("坏")) throw new Error("无法绘制");
  return <p className="fragile">{text}</p>;
}

function page(texts: string[]) {
  return (
    <div>
      <span className="sibling">旁边的内容</span>
      {texts.map((t, i) => (
        <RenderGuard key={i} what="这条消息" raw={() => `原文：${t}`} resetKey={t}>
          <Fragile text={t} />
        </RenderGuard>
      ))}
    </div>
  );
}

describe("render guard", () => {
  beforeEach(() => {
    failing = true;
    // React and the guard both report the caught error; the test reads the guard's line.
    vi.spyOn(console, "error").mockImplementation(() => {});
  });
  afterEach(() => vi.restoreAllMocks());

  it("shows the failed part's raw text, the error and the ways on; its siblings still draw", () => {
    const view = render(page(["好的。", "坏的", "也好"]));
    const failed = view.container.querySelectorAll(`[${RENDER_ERROR_ATTRIBUTE}]`);
    expect(failed).toHaveLength(1);
    expect(failed[0].textContent).toContain("这条消息显示出错：无法绘制");
    expect(failed[0].querySelector(".render-guard-raw")?.textContent).toBe("原文：坏的");
    expect([...failed[0].querySelectorAll("button")].map((b) => b.textContent)).toEqual(["重新显示", "重新载入页面"]);
    expect([...view.container.querySelectorAll(".fragile")].map((p) => p.textContent)).toEqual(["好的。", "也好"]);
    expect(view.container.querySelector(".sibling")).not.toBeNull();
    expect(console.error).toHaveBeenCalledWith("这条消息显示出错", expect.any(Error), expect.any(String));
  });

  it("draws the part again on 重新显示, and again by itself when its content changes", () => {
    const view = render(page(["坏的"]));
    const retry = view.getByText("重新显示");
    // Still failing: the stand-in comes back.
    fireEvent.click(retry);
    expect(view.container.querySelector(`[${RENDER_ERROR_ATTRIBUTE}]`)).not.toBeNull();
    failing = false;
    fireEvent.click(view.getByText("重新显示"));
    expect(view.container.querySelector(`[${RENDER_ERROR_ATTRIBUTE}]`)).toBeNull();
    expect(view.container.querySelector(".fragile")?.textContent).toBe("坏的");

    failing = true;
    view.rerender(page(["坏的又来了"]));
    expect(view.container.querySelector(`[${RENDER_ERROR_ATTRIBUTE}]`)).not.toBeNull();
    view.rerender(page(["修好了"]));
    expect(view.container.querySelector(`[${RENDER_ERROR_ATTRIBUTE}]`)).toBeNull();
    expect(view.container.querySelector(".fragile")?.textContent).toBe("修好了");
  });

  it("a raw text that fails itself leaves the stand-in with the error alone", () => {
    const view = render(
      <RenderGuard what="工具卡片" inline raw={() => { throw new Error("x"); }}>
        <Fragile text="坏" />
      </RenderGuard>,
    );
    const failed = view.container.querySelector(`[${RENDER_ERROR_ATTRIBUTE}]`)!;
    expect(failed.textContent).toContain("工具卡片显示出错");
    expect(failed.querySelector(".render-guard-raw")).toBeNull();
    expect([...failed.querySelectorAll("button")].map((b) => b.textContent)).toEqual(["重新显示"]);
  });
});
