import { describe, expect, it } from "vitest";
import { BASE_URL_EMPTY, BASE_URL_INVALID, BASE_URL_SCHEME } from "../models";
import { newProviderProblem, providerBasicProblem } from "./forms";

const ok = { name: "DeepSeek", apiKey: "sk-1", baseUrl: "https://api.example.com/v1", models: "m1, m2" };

describe("newProviderProblem", () => {
  it.each([
    [{}, null],
    [{ name: "  " }, "请填写所有必填字段"],
    [{ apiKey: "" }, "请填写所有必填字段"],
    [{ baseUrl: " " }, "请填写所有必填字段"],
    [{ models: " , ,\n" }, "请至少填写一个模型 ID"],
    [{ baseUrl: "ftp://x" }, BASE_URL_SCHEME],
    [{ baseUrl: "not a url" }, BASE_URL_INVALID],
    [{ baseUrl: "  http://127.0.0.1:8080  " }, null],
  ])("%j", (patch, expected) => {
    expect(newProviderProblem({ ...ok, ...patch })).toBe(expected);
  });
});

describe("providerBasicProblem", () => {
  it.each([
    [{ name: "x", urls: ["https://a.example"] }, 1, null],
    [{ name: " ", urls: ["https://a.example"] }, 1, "供应商名称不能为空"],
    [{ name: "x", urls: [] }, 0, "供应商缺少可编辑的端点配置"],
    // The second endpoint's field is missing.
    [{ name: "x", urls: ["https://a.example"] }, 2, BASE_URL_EMPTY],
    [{ name: "x", urls: ["https://a.example", "ws://b"] }, 2, BASE_URL_SCHEME],
  ])("%j with %i endpoints", (form, count, expected) => {
    expect(providerBasicProblem(form, count)).toBe(expected);
  });
});
