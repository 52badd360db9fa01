import { fireEvent, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { manualClock, okEnv, renderSettings, sent, tick } from "../../test/settings_rig";
import { globalConfig } from "../../test/fixtures";
import { createBody, entryFormProblem, EMPTY_ENTRY_FORM, filterEntries, memorySearchTerms, sortEntries, tagsFromText, updateBody, type MemoryEntry } from "./forms";

const entry = (i: number, extra: Partial<MemoryEntry> = {}): MemoryEntry => ({
  id: `m${String(i).padStart(4, "0")}`,
  title: `条目 ${i}`,
  content: `内容 ${i}`,
  tags: [],
  enabled: true,
  source: "manual",
  source_session_id: null,
  memory_type: "semantic",
  scope: "global",
  workspace_id: null,
  salience: 0.6,
  confidence: 0.7,
  hit_count: 0,
  last_used_at: null,
  invalidated_at: null,
  created_at: "2026-01-01 10:00:00",
  updated_at: "2026-01-01 10:00:00",
  ...extra,
});

/** Answers pages of `total` entries by cursor and limit. */
const pagedEntries = (total: number) => (args: Record<string, unknown> | undefined) => {
  const cursor = Number(args?.cursor ?? 0);
  const limit = Number(args?.limit ?? 200);
  const items = Array.from({ length: Math.max(0, Math.min(limit, total - cursor)) }, (_, k) => entry(cursor + k));
  return okEnv({ items, next_cursor: cursor + items.length < total ? cursor + items.length : null, total_count: total });
};

describe("memory entry form", () => {
  it.each([
    [{ content: "  " }, "记忆内容不能为空"],
    [{ content: "x", salienceText: "1.5" }, "显著性需在 0 到 1 之间"],
    [{ content: "x", salienceText: "abc" }, "显著性必须是 0 到 1 的数字"],
    [{ content: "x", confidenceText: "-0.1" }, "置信度需在 0 到 1 之间"],
    [{ content: "x", scope: "workspace", workspaceId: "  " }, "工作区作用域需要填写工作区"],
    [{ content: "x", scope: "workspace", workspaceId: "/p", salienceText: "0.5" }, null],
  ])("%j → %s", (patch, problem) => {
    expect(entryFormProblem({ ...EMPTY_ENTRY_FORM, ...patch })).toBe(problem);
  });

  it("bodies: trimmed, empty numbers absent, workspace only for its scope, invalidate turns enabled off", () => {
    const form = { ...EMPTY_ENTRY_FORM, title: "  ", content: " c ", tagsText: "a，b,a\nc", scope: "global", workspaceId: "/p", salienceText: "" };
    expect(createBody(form)).toEqual({ content: "c", tags: ["a", "b", "c"], enabled: true, source: "manual", memory_type: "semantic", scope: "global" });
    const upd = updateBody(" m1 ", { ...form, scope: "workspace", invalidate: true, confidenceText: "0.25" });
    expect(upd).toMatchObject({ id: "m1", enabled: false, invalidate: true, workspace_id: "/p", confidence: 0.25 });
    expect(upd).not.toHaveProperty("salience");
  });

  it("tags split at both commas and line breaks", () => {
    expect(tagsFromText(" x ,y，\r\nz,,x ")).toEqual(["x", "y", "z"]);
  });

  it("two terms found in different fields of one entry find it; filters and sort", () => {
    const a = entry(1, { title: "构建方式", tags: ["cmake"], hit_count: 3 });
    const b = entry(2, { content: "cmake only", hit_count: 9, invalidated_at: "2026-01-02 00:00:00", enabled: false });
    const c = entry(3, { updated_at: "2026-03-01 08:00:00" });
    const f = { status: "all" as const, memoryType: "", scope: "" };
    expect(filterEntries([a, b, c], { ...f, terms: memorySearchTerms("CMAKE  构建") }).map((e) => e.id)).toEqual([a.id]);
    expect(filterEntries([a, b, c], { ...f, terms: [], status: "invalid" }).map((e) => e.id)).toEqual([b.id]);
    expect(filterEntries([a, b, c], { ...f, terms: [], status: "active" }).map((e) => e.id)).toEqual([a.id, c.id]);
    expect(sortEntries([a, b, c], "updated").map((e) => e.id)).toEqual([c.id, b.id, a.id]);
    expect(sortEntries([a, b, c], "hits").map((e) => e.id)).toEqual([b.id, a.id, c.id]);
  });
});

describe("memory tab", () => {
  afterEach(() => vi.useRealTimers());

  it("a stored strategy out of range is shown and saved clamped", async () => {
    const { bridge } = renderSettings("/settings?tab=memory", {
      get_global_config: okEnv(globalConfig({ memory_strategy: { max_prompt_entries: 0, semantic_quota: 30 } })),
      list_memory_entries_cmd: pagedEntries(0),
    });
    const entries = (await screen.findByLabelText("最大注入条数")) as HTMLInputElement;
    await vi.waitFor(() => expect(entries.disabled).toBe(false));
    expect(entries.value).toBe("8");
    expect((screen.getByLabelText("语义记忆配额") as HTMLInputElement).value).toBe("12");
    manualClock();
    fireEvent.change(screen.getByLabelText("注入字符预算"), { target: { value: "30000" } });
    await tick(710);
    const req = (sent(bridge, "update_global_config")[0].args as { req: { memory_strategy: Record<string, number> } }).req;
    expect(req.memory_strategy).toMatchObject({ max_prompt_entries: 8, semantic_quota: 12, max_prompt_chars: 8000 });
  });

  it.each([
    // field, texts typed in turn, what the field shows, what is sent, what shows after leaving it
    ["单条记忆最大字符数", ["", "8", "80", "800"], "800", { memory_strategy: { max_entry_content_chars: 800 } }, "800"],
    ["单条记忆最大字符数", ["", "8"], "8", { memory_strategy: { max_entry_content_chars: 100 } }, "100"],
    ["注入字符预算", ["18000"], "18000", { memory_strategy: { max_prompt_chars: 8000 } }, "8000"],
    ["相关性阈值", ["", "1", "1.", "1.2"], "1.2", { memory_strategy: { relevance_threshold: 1.2 } }, "1.2"],
    ["迭代相似阈值", ["0", "0.", "0.5"], "0.5", { memory_strategy: { iteration_similarity_threshold: 0.5 } }, "0.5"],
    ["归档热度阈值", ["", ".2"], ".2", { memory_strategy: { cold_archive_hotness_threshold: 0.2 } }, "0.2"],
    // A point in a whole-number field is refused with its word (dropped, "12.5" would go on as 125),
    // and the copy goes back to the value from before the typing, as a value too large does.
    ["最大注入条数", ["", "1", "12", "12.5"], "12.5", { memory_strategy: { max_prompt_entries: 8 } }, "12.5"],
    ["摘要触发阈值", ["", "6", "60"], "60", { summarization_max_messages: 60 }, "60"],
    ["保留最近消息数", ["1"], "1", { summarization_keep_recent: 2 }, "2"],
  ] as const)("%s typed as %j shows %s while typing, sends %j, shows %s after", async (label, texts, typing, req, after) => {
    const { bridge } = renderSettings("/settings?tab=memory", { get_global_config: okEnv(globalConfig()), list_memory_entries_cmd: pagedEntries(0) });
    const field = (await screen.findByLabelText(label)) as HTMLInputElement;
    await vi.waitFor(() => expect(field.disabled).toBe(false));
    manualClock();
    fireEvent.focus(field);
    for (const t of texts) {
      fireEvent.change(field, { target: { value: t } });
      await tick(1000);
    }
    expect(field.value).toBe(typing);
    const saves = sent(bridge, "update_global_config");
    expect((saves[saves.length - 1].args as { req: unknown }).req).toMatchObject(req);
    fireEvent.blur(field);
    expect(field.value).toBe(after);
  });

  it("an emptied field keeps the stored value and sends nothing", async () => {
    const { bridge } = renderSettings("/settings?tab=memory", { get_global_config: okEnv(globalConfig()), list_memory_entries_cmd: pagedEntries(0) });
    const field = (await screen.findByLabelText("最大注入条数")) as HTMLInputElement;
    await vi.waitFor(() => expect(field.disabled).toBe(false));
    manualClock();
    fireEvent.focus(field);
    fireEvent.change(field, { target: { value: "" } });
    await tick(1000);
    expect(field.value).toBe("");
    expect(sent(bridge, "update_global_config")).toHaveLength(0);
    fireEvent.blur(field);
    expect(field.value).toBe("8");
  });

  it("choosing 强聚焦 writes its eight values and reads 当前生效", async () => {
    const { bridge } = renderSettings("/settings?tab=memory", { get_global_config: okEnv(globalConfig()), list_memory_entries_cmd: pagedEntries(0) });
    const focused = await screen.findByRole("button", { name: /只看当前任务（强聚焦）/ });
    await vi.waitFor(() => expect(focused.hasAttribute("disabled")).toBe(false));
    expect(screen.getByTestId("memory-current-mode").textContent).toContain("默认均衡（平衡）");
    manualClock();
    fireEvent.click(focused);
    await tick(710);
    const req = (sent(bridge, "update_global_config")[0].args as { req: { memory_strategy: Record<string, number> } }).req;
    expect(req.memory_strategy).toMatchObject({
      relevance_threshold: 1.22,
      max_prompt_entries: 6,
      max_prompt_chars: 1400,
      procedural_quota: 3,
      semantic_quota: 2,
      episodic_quota: 1,
      iteration_similarity_threshold: 0.72,
      iteration_conflict_overlap_threshold: 0.3,
    });
    expect(focused.textContent).toContain("当前生效");
  });

  it("450 entries load 200, then 200, then 50, always with includeDisabled", async () => {
    const { bridge } = renderSettings("/settings?tab=memory", { get_global_config: okEnv(globalConfig()), list_memory_entries_cmd: pagedEntries(450) });
    const title = () => screen.getByTestId("memory-list-title").textContent;
    await vi.waitFor(() => expect(title()).toBe("结构化记忆列表（200）"));
    // A long list renders only the cards near the view.
    expect(screen.getAllByTestId("memory-card").length).toBeLessThan(40);
    expect(screen.getByText("列表已切换为按需渲染，滚动时再加载其余卡片。")).toBeTruthy();
    expect(screen.getByText("当前仅加载最近 200 条记忆，搜索和筛选仅覆盖已加载条目。")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "继续加载更多记忆" }));
    await vi.waitFor(() => expect(title()).toBe("结构化记忆列表（400）"));
    fireEvent.click(screen.getByRole("button", { name: "继续加载更多记忆" }));
    await vi.waitFor(() => expect(title()).toBe("结构化记忆列表（450）"));
    expect(screen.queryByRole("button", { name: "继续加载更多记忆" })).toBeNull();
    expect(sent(bridge, "list_memory_entries_cmd").map((c) => c.args)).toEqual([
      { includeDisabled: true, limit: 200, cursor: 0 },
      { includeDisabled: true, limit: 200, cursor: 200 },
      { includeDisabled: true, limit: 200, cursor: 400 },
    ]);
  });

  it.each([
    ["显著性", "1.5", "global", "显著性需在 0 到 1 之间"],
    ["显著性", "", "workspace", "工作区作用域需要填写工作区"],
  ])("a new entry with %s %j and scope %s shows the problem and sends nothing", async (_f, salience, scope, problem) => {
    const { bridge } = renderSettings("/settings?tab=memory", { get_global_config: okEnv(globalConfig()), list_memory_entries_cmd: pagedEntries(0) });
    const group = await screen.findByTestId("memory-entries");
    fireEvent.change(within(group).getByLabelText("记忆内容"), { target: { value: "内容" } });
    fireEvent.change(within(group).getByLabelText("作用域"), { target: { value: scope } });
    fireEvent.change(within(group).getByLabelText("显著性"), { target: { value: salience } });
    fireEvent.click(within(group).getByRole("button", { name: "新增记忆" }));
    expect(await within(group).findByText(problem)).toBeTruthy();
    expect(sent(bridge, "create_memory_entry_cmd")).toHaveLength(0);
  });

  it("a new entry is sent, announced, the form cleared and the list reloaded", async () => {
    const { bridge } = renderSettings("/settings?tab=memory", {
      get_global_config: okEnv(globalConfig()),
      list_memory_entries_cmd: pagedEntries(0),
      create_memory_entry_cmd: okEnv(entry(1)),
    });
    const group = await screen.findByTestId("memory-entries");
    await screen.findByText("暂无结构化记忆。新增并启用后，会在后续对话中自动生效。");
    const content = within(group).getByLabelText("记忆内容") as HTMLTextAreaElement;
    fireEvent.change(content, { target: { value: " 用 cmake 构建 " } });
    fireEvent.change(within(group).getByLabelText("置信度"), { target: { value: "0.9" } });
    fireEvent.click(within(group).getByRole("button", { name: "新增记忆" }));
    await screen.findByText("记忆已新增");
    expect(sent(bridge, "create_memory_entry_cmd")[0].args).toEqual({
      req: { content: "用 cmake 构建", tags: [], enabled: true, source: "manual", memory_type: "semantic", scope: "global", confidence: 0.9 },
    });
    expect(content.value).toBe("");
    expect(sent(bridge, "list_memory_entries_cmd").length).toBe(2);
  });

  it("an edited entry saves itself 700 ms after the change", async () => {
    const { bridge } = renderSettings("/settings?tab=memory", {
      get_global_config: okEnv(globalConfig()),
      list_memory_entries_cmd: pagedEntries(1),
      update_memory_entry_cmd: okEnv(entry(0)),
    });
    fireEvent.click(await screen.findByRole("button", { name: "编辑记忆" }));
    const editor = screen.getByTestId("memory-editor");
    manualClock();
    fireEvent.change(within(editor).getByLabelText("标题"), { target: { value: "新标题" } });
    await tick(690);
    expect(sent(bridge, "update_memory_entry_cmd")).toHaveLength(0);
    await tick(20);
    expect(sent(bridge, "update_memory_entry_cmd")[0].args).toMatchObject({ req: { id: "m0000", title: "新标题", invalidate: false } });
  });
});
