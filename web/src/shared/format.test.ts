import { describe, expect, it } from "vitest";
import { causeLine, formatBytes } from "./format";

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
