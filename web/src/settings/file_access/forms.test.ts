import { describe, expect, it } from "vitest";
import { rootPathProblem } from "./forms";

describe("rootPathProblem", () => {
  it.each([
    ["", "请输入目录路径"],
    ["   ", "请输入目录路径"],
    ["relative/path", "请填写绝对路径（以 / 或 ~/ 开头）"],
    ["./here", "请填写绝对路径（以 / 或 ~/ 开头）"],
    ["~user/x", "请填写绝对路径（以 / 或 ~/ 开头）"],
    ["/srv/x", null],
    [" /srv/x ", null],
    ["~", null],
    ["~/Documents", null],
  ])("%j → %j", (text, problem) => {
    expect(rootPathProblem(text)).toBe(problem);
  });
});
