import { describe, expect, it } from "vitest";
import { approvalFieldsOf, normalizePets, normalizeTaskType, normalizeTaskTypes, readApprovalPreset } from "./tables";

describe("approval presets", () => {
  it.each([
    [{ approval_mode: " AUTO_ALL ", auto_allow_all_commands: false }, "fully_managed"],
    [{ approval_mode: "auto_all", auto_allow_all_commands: true }, "fully_managed"],
    [{ approval_mode: "auto_read", auto_allow_all_commands: true }, "auto_allow_safe"],
    [{ approval_mode: "manual", auto_allow_all_commands: true }, "auto_allow_safe"],
    [{ approval_mode: "auto_read", auto_allow_all_commands: false }, "conservative"],
    [{ approval_mode: "manual", auto_allow_all_commands: false }, "conservative"],
    [{}, "conservative"],
    [null, "conservative"],
  ])("reads %j as %s", (config, preset) => {
    expect(readApprovalPreset(config)).toBe(preset);
  });

  it("writes each preset as its two fields and never as manual", () => {
    expect(approvalFieldsOf("conservative")).toEqual({ approval_mode: "auto_read", auto_allow_all_commands: false });
    expect(approvalFieldsOf("auto_allow_safe")).toEqual({ approval_mode: "auto_read", auto_allow_all_commands: true });
    expect(approvalFieldsOf("fully_managed")).toEqual({ approval_mode: "auto_all", auto_allow_all_commands: true });
    const stored = { approval_mode: "manual", auto_allow_all_commands: false };
    expect(approvalFieldsOf(readApprovalPreset(stored))).toEqual({ approval_mode: "auto_read", auto_allow_all_commands: false });
  });
});

describe("task types", () => {
  it("maps known words to their id and keeps custom ones in plain form", () => {
    expect(normalizeTaskTypes(["Fact Check", "调研", "自定义 类型"])).toEqual(["research", "自定义_类型"]);
  });

  it.each([
    ["  Code  Review ", "code_review"],
    ["写作润色", "writing"],
    ["fact-check", "research"],
    ["ROADMAP", "planning"],
    ["__a--b__", "a_b"],
    ["!!!", ""],
    ["Ünïcode", "n_code"],
  ])("normalises %j to %j", (raw, expected) => {
    expect(normalizeTaskType(raw)).toBe(expected);
  });

  it("keeps at most 12 types and drops empties and repeats", () => {
    const thirteen = Array.from({ length: 13 }, (_, i) => `custom ${i + 1}`);
    expect(normalizeTaskTypes(thirteen)).toEqual(thirteen.slice(0, 12).map((t) => t.replace(" ", "_")));
    expect(normalizeTaskTypes(["", "  ", "检索", "research", 7, "搜索"])).toEqual(["research"]);
  });
});

describe("pet agents", () => {
  it("drops pets without a name and normalises the rest", () => {
    const pets = normalizePets([
      { id: "a", name: "   " },
      {
        id: " fox ",
        name: " 赤狐 ",
        description: " d ",
        system_prompt: " p ",
        auto_route_enabled: true,
        auto_route_task_types: ["Lookup", "调研", "search"],
        model_provider_id: " p1 ",
        model_protocol: " OpenAI ",
        model_id: " m ",
      },
      null,
    ]);
    expect(pets).toEqual([
      {
        id: "fox",
        name: "赤狐",
        description: "d",
        system_prompt: "p",
        enabled: true,
        auto_route_enabled: true,
        auto_route_task_types: ["research", "search"],
        model_provider_id: "p1",
        model_protocol: "openai",
        model_id: "m",
      },
    ]);
  });
});
