import { describe, expect, it } from "vitest";
import { causeLine, formatBytes, formatDateTime } from "./format";

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [-5, "0 B"],
    [Number.NaN, "0 B"],
    ["abc", "0 B"],
    [null, "0 B"],
    [1023, "1023 B"],
    [1536, "1.50 KB"],
    [15360, "15.0 KB"],
    [150000, "146 KB"],
    [5 * 1024 * 1024, "5.00 MB"],
    [3 * 1024 ** 4, "3.00 TB"],
    [2048 * 1024 ** 4, "2048 TB"],
  ])("%s → %s", (value, text) => {
    expect(formatBytes(value)).toBe(text);
  });
});

describe("causeLine", () => {
  it.each([
    ["HTTP 500: 服务器错误\n{\"error\":\"boom\"}", "HTTP 500: 服务器错误"],
    ["\n\n  连接失败: Could not connect to server  \nmore", "连接失败: Could not connect to server"],
    ["", null],
    [null, null],
    ["   \n  ", null],
    ["发送失败，未获取到模型回复。", null],
  ])("%j → %j", (detail, expected) => {
    expect(causeLine(detail, "发送失败，未获取到模型回复。")).toBe(expected);
  });
});

describe("formatDateTime", () => {
  // One local instant written the ways the back end writes it; the expected text is local time.
  const local = new Date(2026, 11, 16, 14, 12, 13, 456);
  const utc = local.toISOString().slice(0, 19);
  const offsetMin = -local.getTimezoneOffset();
  const sign = offsetMin >= 0 ? "+" : "-";
  const zone = `${sign}${String(Math.floor(Math.abs(offsetMin) / 60)).padStart(2, "0")}:${String(Math.abs(offsetMin) % 60).padStart(2, "0")}`;
  const wall = `2026-12-16T14:12:13`;
  it.each([
    [`${utc}.456789123Z`, "nanoseconds"],
    [`${utc}Z`, "no fraction"],
    [`${utc}.4Z`, "one digit"],
    [`${utc.replace("T", " ")}.456789+00:00`, "space and offset"],
    [`${wall}.456789123${zone}`, "local offset"],
    [`${wall}`, "no zone (local)"],
    [local.getTime(), "milliseconds"],
  ])("%s (%s) reads 2026/12/16 14:12:13", (value: string | number, _how: string) => {
    expect(formatDateTime(value)).toBe("2026/12/16 14:12:13");
  });
  it("pads single-digit parts and shows the missing text for absent or unreadable values", () => {
    expect(formatDateTime(new Date(2026, 0, 2, 3, 4, 5).getTime())).toBe("2026/01/02 03:04:05");
    for (const v of [undefined, null, "", "  ", "not a time", Number.NaN, {}]) expect(formatDateTime(v, "--")).toBe("--");
  });
});
