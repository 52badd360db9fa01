// The character counts the answers' footers and the statistics show: code points, whatever the
// surrogates of the text, equal to what iterating the string by code points counts.
import { describe, expect, it } from "vitest";
import { codePointCount } from "./markdown";

describe("codePointCount", () => {
  it.each([
    ["", 0],
    ["abc", 3],
    ["中文", 2],
    ["😀", 1],
    ["a😀b👍🏽", 5],
    ["\uD800", 1],
    ["\uDC00", 1],
    ["\uDC00\uD800", 2],
    ["\uD800\uD800\uDC00", 2],
    ["x\uD83D", 2],
  ])("%j has %i", (text, n) => {
    expect(codePointCount(text)).toBe(n);
  });

  it("agrees with iteration on random mixtures of pairs and lone halves, call after call", () => {
    const units = [0x61, 0x4e2d, 0xd83d, 0xde00, 0xdbff, 0xdfff, 0xd800, 0xdc00];
    let seed = 7;
    for (let round = 0; round < 200; round++) {
      let s = "";
      for (let i = 0; i < 40; i++) {
        seed = (seed * 1103515245 + 12345) >>> 0;
        s += String.fromCharCode(units[seed % units.length]);
      }
      expect(codePointCount(s)).toBe([...s].length);
    }
  });
});
