import { describe, expect, it } from "vitest";
import { normalizePets } from "../shared/tables";
import { dispatchToPets, petAvatar, petProgress, taskTypeCandidates } from "./pets";
import type { PetSubTool, ToolCallRecord } from "./types";

const pets = normalizePets([
  { id: "fox_scout", name: "狐狸侦察", enabled: true, auto_route_enabled: true, auto_route_task_types: ["research"] },
  { id: "owl_analyst", name: "猫头鹰", enabled: true, auto_route_enabled: true, auto_route_task_types: ["分析", "检索"] },
  { id: "beaver_engineer", name: "河狸", enabled: true, auto_route_enabled: false, auto_route_task_types: ["research", "coding"] },
  { id: "sleepy", name: "睡觉", enabled: false, auto_route_enabled: true, auto_route_task_types: ["research"] },
]);

describe("task-type candidates", () => {
  it.each([
    ["任务类型：调研\n帮我看看", ["research"], "marker"],
    ["task-type = Fact Check, 分析 / 自定义 类型", ["research", "analysis", "自定义_类型"], "marker"],
    ["TASK: planning；review", ["planning", "review"], "marker"],
    ["请 **分析** 并对比这两个方案的风险", ["analysis"], "keyword"],
    // review (review, code review) and coding (code, refactor) score 2 each: the earlier type wins.
    ["code review the refactor", ["review"], "keyword"],
    ["fact-check this, then fact_check that", ["research"], "keyword"],
    ["codes and coder are no whole words", [], null],
    ["今天天气不错", [], null],
  ])("%j → %j (%s)", (text, types, source) => {
    expect(taskTypeCandidates(text)).toEqual({ types, source });
  });
});

describe("pet dispatch", () => {
  it("turns /pet lines into one call_pet line per pet, with the rest of the text as context", () => {
    const d = dispatchToPets("先看背景\n/pet FOX_scout，owl_analyst 调研竞品\n/pet ghost 写总结", pets)!;
    expect(d.notice).toBe("检测到 2 条 /pet 指令（其中 1 个宠物未启用），将统一走 call_pet 工具链");
    expect(d.content).toBe(
      [
        "先看背景",
        "",
        "[宠物工具调度任务]",
        "你必须通过 `call_pet` 工具执行以下子任务，不要直接在文本里假装执行。",
        "每条子任务至少对应一次 call_pet 调用，执行完全部任务后，再汇总成最终答复。",
        "",
        "- 调度方式：手动 /pet 指令",
        "",
        "调用清单（按 JSON 参数调用 call_pet）：",
        '1. {"pet_id":"fox_scout","task":"调研竞品","context":"先看背景"}',
        '2. {"pet_id":"owl_analyst","task":"调研竞品","context":"先看背景"}',
        '3. {"pet_id":"ghost","task":"写总结","context":"先看背景"}',
        "",
        "注意：禁止跳过工具调用直接臆造宠物结果。",
      ].join("\n"),
    );
  });

  it("sends a placeholder text when only /pet lines were typed and drops repeated pairs", () => {
    const d = dispatchToPets("/pet fox_scout 调研\n/pet fox_scout 调研", pets)!;
    expect(d.tasks).toEqual([{ petId: "fox_scout", task: "调研" }]);
    expect(d.content.startsWith("请先完成宠物子任务，再给出最终结论。\n\n")).toBe(true);
    expect(d.content).toContain('1. {"pet_id":"fox_scout","task":"调研"}\n');
  });

  it("routes a marked task type to every enabled auto-routing pet that lists it", () => {
    const d = dispatchToPets("任务类型：调研\n看看竞品定价", pets)!;
    expect(d.tasks.map((t) => t.petId)).toEqual(["fox_scout", "owl_analyst"]);
    expect(d.notice).toBe("宠物系统已按任务类型标记命中任务类型「资料检索」，将通过 call_pet 调度 2 个子任务...");
    expect(d.content).toContain("- 调度方式：自动路由（任务类型标记）\n- 命中任务类型：资料检索");
  });

  it("names keyword detection as the source and cuts the context to 320 characters", () => {
    const long = "分析".repeat(200);
    const d = dispatchToPets(long, pets)!;
    expect(d.notice).toContain("按关键词识别命中任务类型「分析归纳」");
    const line = d.content.split("\n").find((l) => l.startsWith("1. "))!;
    const args = JSON.parse(line.slice(3));
    expect(Array.from(args.context as string)).toHaveLength(323);
    expect((args.context as string).endsWith("...")).toBe(true);
  });

  it("leaves a message without marker or keyword unchanged", () => {
    expect(dispatchToPets("你好呀", pets)).toBeNull();
    expect(dispatchToPets("任务类型：编码", pets)).toBeNull();
  });
});

describe("pet card", () => {
  const record = (status: ToolCallRecord["status"], success?: boolean): ToolCallRecord => ({
    requestId: "r",
    callId: "c",
    name: "call_pet",
    arguments: "{}",
    status,
    requiresApproval: false,
    collapsed: false,
    result: success === undefined ? undefined : { success, output: "", error: null },
  });
  const sub = (status: PetSubTool["status"]): PetSubTool => ({ toolCallId: Math.random().toString(), toolName: "x", toolArguments: "{}", status });

  it.each([
    [record("pending"), [], 22],
    [record("executing"), [], 66],
    [record("executing"), [sub("done"), sub("executing")], 58],
    [record("executing"), [sub("done"), sub("done")], 85],
    [record("done", true), [], 100],
    [record("done", false), [], 35],
  ])("progress %#", (r, subs, percent) => {
    expect(petProgress(r, subs)).toBe(percent);
  });

  it("uses the preset avatars and the generic one for any other id", () => {
    expect(petAvatar("owl_analyst")).toBe("/pet-avatars/owl_analyst.svg");
    expect(petAvatar("cat_custom")).toBe("/pet-avatars/pet_generic.svg");
    expect(petAvatar("")).toBe("/pet-avatars/pet_generic.svg");
  });
});
