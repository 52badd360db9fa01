import { act, render, renderHook, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { LoadGate, sameLoaded, useTabLoad, type LoadAnswer } from "./TabLoad";

/** A fetch whose answers the test hands out one call at a time, in any order. */
function scriptedFetch<T>() {
  const calls: ((answer: LoadAnswer<T>) => void)[] = [];
  const fetch = () => new Promise<LoadAnswer<T>>((resolve) => calls.push(resolve));
  const answer = async (i: number, a: LoadAnswer<T>) => {
    await act(async () => calls[i](a));
  };
  return { fetch, calls, answer };
}

describe("useTabLoad", () => {
  it("keeps the shown list when a reload answers the same, and replaces it when the answer differs", async () => {
    const f = scriptedFetch<string[]>();
    const { result } = renderHook(() => useTabLoad(f.fetch));
    await f.answer(0, { data: ["a"] });
    const first = result.current.data;
    await act(async () => void result.current.load());
    await f.answer(1, { data: ["a"] });
    expect(result.current.data).toBe(first);
    await act(async () => void result.current.load());
    await f.answer(2, { data: ["a", "b"] });
    expect(result.current.data).toEqual(["a", "b"]);
  });

  it("compares a reload with the list as edited, not as last loaded", async () => {
    const f = scriptedFetch<string[]>();
    const { result } = renderHook(() => useTabLoad(f.fetch));
    await f.answer(0, { data: ["a"] });
    act(() => result.current.update((d) => [...(d ?? []), "b"]));
    await act(async () => void result.current.load());
    await f.answer(1, { data: ["a"] });
    expect(result.current.data).toEqual(["a"]);
  });

  it("drops an answer overtaken by a later load", async () => {
    const f = scriptedFetch<string[]>();
    const { result } = renderHook(() => useTabLoad(f.fetch));
    await f.answer(0, { data: ["first"] });
    const { load } = result.current;
    await act(async () => {
      void load();
      void load();
    });
    await f.answer(2, { data: ["newer"] });
    await f.answer(1, { data: ["older"] });
    expect(result.current.data).toEqual(["newer"]);
    expect(result.current.loading).toBe(false);
  });
});

describe("sameLoaded", () => {
  const row = { id: "a", title: "t", pinned: false, count: 2, path: null as string | null };
  it.each([
    ["the same rows made anew", [row], [{ ...row }], true],
    ["a field differs", [row], [{ ...row, pinned: true }], false],
    ["a null against an empty text", [row], [{ ...row, path: "" }], false],
    ["a number against its text", [row], [{ ...row, count: "2" }], false],
    ["a field more", [row], [{ ...row, extra: 1 }], false],
    ["a field swapped for another", [{ a: 1 }], [{ b: 1 }], false],
    ["a row more", [row], [row, row], false],
    ["rows in another order", [row, { ...row, id: "b" }], [{ ...row, id: "b" }, row], false],
    ["an array against an object of its indexes", [[1]], [{ 0: 1 }], false],
    ["nested arrays alike", { steps: [[1, 2], []] }, { steps: [[1, 2], []] }, true],
    ["null against an empty object", null, {}, false],
  ])("%s", (_, a, b, same) => {
    expect(sameLoaded(a, b)).toBe(same);
    expect(sameLoaded(b, a)).toBe(same);
  });
});

describe("LoadGate", () => {
  it.each([
    ["first load running", "等一下", { loading: true, error: null, hasData: false }],
    ["first load failed", "读取失败", { loading: false, error: "读取失败", hasData: false }],
    ["loaded", "列表", { loading: false, error: null, hasData: true }],
    ["reloading with data", "列表", { loading: true, error: null, hasData: true }],
    ["reload failed with data", "列表", { loading: false, error: "读取失败", hasData: true }],
    ["no load yet", "列表", { loading: false, error: null, hasData: false }],
  ])("%s: shows %s", (_, text, state) => {
    render(
      <LoadGate {...state} loadingText="等一下" onRetry={() => {}}>
        <div>列表</div>
      </LoadGate>,
    );
    expect(screen.getByText(text)).toBeTruthy();
    expect(screen.queryByRole("button", { name: "重试" }) !== null).toBe(text === "读取失败");
  });
});
