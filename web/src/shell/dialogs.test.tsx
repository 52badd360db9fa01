import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { installBridge } from "../test/fake_bridge";
import { alertDialog, confirmDialog, DialogHost } from "./dialogs";

describe("confirmDialog", () => {
  it("waits for the native box's answer inside the desktop shell", async () => {
    const bridge = installBridge();
    let answer!: (v: boolean) => void;
    bridge.confirm.mockImplementationOnce(() => new Promise<boolean>((resolve) => (answer = resolve)));
    let settled: boolean | undefined;
    const pending = confirmDialog("删除这个会话？").then((v) => (settled = v));
    await Promise.resolve();
    expect(bridge.confirm).toHaveBeenCalledWith("删除这个会话？");
    expect(settled).toBeUndefined();
    answer(true);
    await pending;
    expect(settled).toBe(true);
  });

  it("counts anything but a plain true from the native box as no", async () => {
    const bridge = installBridge();
    bridge.confirm.mockResolvedValueOnce("yes" as unknown as boolean);
    expect(await confirmDialog("?")).toBe(false);
  });

  it.each([
    ["确定", true],
    ["取消", false],
  ])("in preview mode asks in the page; %s answers %s", async (button, expected) => {
    render(<DialogHost />);
    let result: boolean | undefined;
    let pending!: Promise<unknown>;
    act(() => {
      pending = confirmDialog("清空全部历史？").then((v) => (result = v));
    });
    expect(screen.getByRole("alertdialog").textContent).toContain("清空全部历史？");
    expect(result).toBeUndefined();
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: button }));
      await pending;
    });
    expect(result).toBe(expected);
    expect(screen.queryByRole("alertdialog")).toBeNull();
  });

  it("falls back to the page when the native box fails, and Escape answers no", async () => {
    const bridge = installBridge();
    bridge.confirm.mockRejectedValueOnce(new Error("no dialog"));
    render(<DialogHost />);
    let pending!: Promise<boolean>;
    await act(async () => {
      pending = confirmDialog("重置全部配置？");
      await Promise.resolve();
      await Promise.resolve();
    });
    expect(screen.getByRole("alertdialog")).toBeTruthy();
    await act(async () => {
      fireEvent.keyDown(window, { key: "Escape" });
    });
    expect(await pending).toBe(false);
  });

  it("shows queued boxes one after another", async () => {
    render(<DialogHost />);
    let first!: Promise<void>;
    let second!: Promise<boolean>;
    act(() => {
      first = alertDialog("已保存");
      second = confirmDialog("继续？");
    });
    expect(screen.getByRole("dialog").textContent).toContain("已保存");
    // A message starts on its only button; a question on 取消, so Enter alone never says yes.
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "确定" }));
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "确定" }));
      await first;
    });
    expect(screen.getByRole("alertdialog").textContent).toContain("继续？");
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "取消" }));
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "确定" }));
    });
    expect(await second).toBe(true);
  });
});
