import { fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { PAGE_EVENTS } from "../../page_state/events";
import { failEnv, manualClock, okEnv, renderSettings, sent, tick } from "../../test/settings_rig";
import { heartbeatHours, normalizeSlug, toggleSkill } from "./character";

const base = { avatar_emoji: "🐱", description: "", welcome_message: "", system_prompt: "", tool_permission: "inherit", skill_ids: [], enabled: true };
const vexalo = { ...base, id: "vexalo", name: "维萨洛" };
const writer = { ...base, id: "w1", name: "写手", heartbeat_enabled: true, heartbeat_interval_hours: 24 };

function charactersTab(extra: Record<string, unknown> = {}) {
  return renderSettings("/settings?tab=characters", {
    list_characters_cmd: okEnv([vexalo, writer]),
    list_providers: okEnv([]),
    get_persona_presets: okEnv([]),
    list_plugins: okEnv([]),
    get_character_soul_cmd: okEnv({ character_id: "w1", content: "灵魂" }),
    get_character_memory_cmd: okEnv({ character_id: "w1", content: "索引" }),
    list_character_memory_slugs_cmd: okEnv(["notes"]),
    update_character_cmd: (a: Record<string, unknown> | undefined) => okEnv({ ...writer, ...(a?.req as object), id: "w1" }),
    ...extra,
  });
}

async function openCard(id: string) {
  const card = await waitFor(() => {
    const el = document.querySelector(`[data-character-id="${id}"]`) as HTMLElement | null;
    expect(el).not.toBeNull();
    return el!;
  });
  fireEvent.click(card.querySelector(".card-head")!);
  return card;
}

describe("a new character", () => {
  it("opens with its name field focused", async () => {
    const created = { ...base, id: "n1", name: "新聊天对象", avatar_emoji: "🤖" };
    charactersTab({ create_character_cmd: okEnv(created) });
    await openCard("w1");
    fireEvent.click(screen.getByRole("button", { name: "新建角色" }));
    const card = await waitFor(() => {
      const el = document.querySelector<HTMLElement>('[data-character-id="n1"]');
      expect(el?.querySelector(".character-editor")).toBeTruthy();
      return el!;
    });
    await waitFor(() => expect(document.activeElement).toBe(within(card).getByLabelText("名称")));
  });
});

describe("character rules", () => {
  it.each([
    ["1000", 720],
    ["", 24],
    ["0", 24],
    ["abc", 24],
    ["-3", 1],
    ["12", 12],
  ])("heartbeat interval %j is stored as %d", (raw, hours) => {
    expect(heartbeatHours(raw)).toBe(hours);
  });

  it.each([
    ["User Prefs!", "user-prefs"],
    ["  a__b--c  ", "a__b-c"],
    ["日记", ""],
  ])("slug %j → %j", (raw, slug) => {
    expect(normalizeSlug(raw)).toBe(slug);
  });

  it("skills: with all three in use, unchecking one keeps the other two; checking it again stores []", () => {
    const installed = ["a", "b", "c"];
    const two = toggleSkill([], installed, "b", false);
    expect(two).toEqual(["a", "c"]);
    expect(toggleSkill(two, installed, "b", true)).toEqual([]);
    expect(toggleSkill(["a"], installed, "a", false)).toEqual([]);
  });
});

describe("characters tab", () => {
  afterEach(() => vi.useRealTimers());

  it("a name and a description change within 800 ms go out as one update, and the list change is announced", async () => {
    const announced = vi.fn();
    window.addEventListener(PAGE_EVENTS.characterListChanged, announced);
    const { bridge } = charactersTab();
    const card = await openCard("w1");
    const name = await within(card).findByLabelText("名称");
    manualClock();
    fireEvent.change(name, { target: { value: "写手二号" } });
    await tick(500);
    fireEvent.change(within(card).getByLabelText("描述"), { target: { value: "新描述" } });
    await tick(790);
    expect(sent(bridge, "update_character_cmd")).toHaveLength(0);
    await tick(20);
    expect(sent(bridge, "update_character_cmd").map((c) => c.args)).toEqual([{ req: { character_id: "w1", name: "写手二号", description: "新描述" } }]);
    expect(announced).toHaveBeenCalledTimes(1);
    window.removeEventListener(PAGE_EVENTS.characterListChanged, announced);
  });

  it.each([
    // typed, what the field shows while typing, its message, what is stored, what it shows after leaving
    ["9999", "9999", "间隔（小时）不能超过 720", undefined, "9999"],
    ["720", "720", null, 720, "720"],
    ["0", "0", null, 1, "1"],
    ["", "", null, undefined, "24"],
    // A decimal is refused with a word, never read as the digits around its point (15).
    ["1.5", "1.5", "间隔（小时）只能填写整数", undefined, "1.5"],
  ])("the heartbeat interval typed as %j keeps its draft and stores what it shows", async (typed, shown, message, stored, after) => {
    const { bridge } = charactersTab();
    const card = await openCard("w1");
    const field = (await within(card).findByLabelText("间隔（小时）")) as HTMLInputElement;
    manualClock();
    fireEvent.focus(field);
    fireEvent.change(field, { target: { value: typed } });
    expect(field.value).toBe(shown);
    if (message) expect(within(card).getByRole("alert").textContent).toBe(message);
    else expect(within(card).queryByRole("alert")).toBeNull();
    await tick(900);
    const sentHours = sent(bridge, "update_character_cmd").map((c) => (c.args?.req as Record<string, unknown>).heartbeat_interval_hours);
    expect(sentHours).toEqual(stored === undefined ? [] : [stored]);
    fireEvent.blur(field);
    await tick(10);
    expect(field.value).toBe(after);
  });

  it("the default character has no delete button and its enable switch is disabled", async () => {
    charactersTab();
    const card = await openCard("vexalo");
    await within(card).findByLabelText("名称");
    expect(within(card).queryByRole("button", { name: "删除" })).toBeNull();
    expect((within(card).getByRole("switch", { name: "启用" }) as HTMLButtonElement).disabled).toBe(true);
    expect(within(card).getByText("默认")).toBeTruthy();
  });

  it('a new note "User Prefs!" becomes user-prefs; "Index" and an existing slug are refused without a command', async () => {
    const { bridge } = charactersTab();
    const card = await openCard("w1");
    const input = await within(card).findByLabelText("新子记忆 slug");
    await within(card).findByText("notes.md");
    for (const refused of ["Index", " NOTES "]) {
      fireEvent.change(input, { target: { value: refused } });
      fireEvent.keyDown(input, { key: "Enter" });
    }
    fireEvent.change(input, { target: { value: "User Prefs!" } });
    fireEvent.click(within(card).getByRole("button", { name: "新增" }));
    await within(card).findByRole("button", { name: "user-prefs.md" });
    expect(sent(bridge, "update_character_memory_detail_cmd").map((c) => c.args)).toEqual([{ characterId: "w1", slug: "user-prefs", content: "" }]);
    expect([...card.querySelectorAll(".soul-memory .chip")].map((b) => b.textContent)).toEqual(["notes.md", "user-prefs.md"]);
  });

  it("a failing soul save shows the error and keeps the field marked unsaved", async () => {
    const { bridge } = charactersTab({ update_character_soul_cmd: failEnv("写入 soul.md 失败: 只读") });
    const card = await openCard("w1");
    const soul = (await within(card).findByLabelText("灵魂描述 (soul.md)")) as HTMLTextAreaElement;
    await waitFor(() => expect(soul.value).toBe("灵魂"));
    manualClock();
    fireEvent.change(soul, { target: { value: "新的灵魂" } });
    await tick(1190);
    expect(sent(bridge, "update_character_soul_cmd")).toHaveLength(0);
    await tick(20);
    expect(sent(bridge, "update_character_soul_cmd")[0].args).toEqual({ characterId: "w1", content: "新的灵魂" });
    expect(screen.getByText("写入 soul.md 失败: 只读")).toBeTruthy();
    expect(within(card).getByText("未保存")).toBeTruthy();
    expect(soul.value).toBe("新的灵魂");
  });

  // The back end runs commands on a pool of threads: a second save of the same thing sent while the
  // first is on its way could land first and be overwritten by the older one.
  it.each([
    ["a character's fields", "update_character_cmd", "名称", 800],
    ["its soul", "update_character_soul_cmd", "灵魂描述 (soul.md)", 1200],
  ])("%s: a save asked for while the one before is on its way goes out after it returns", async (_what, cmd, label, delay) => {
    const releases: (() => void)[] = [];
    const held = (a: Record<string, unknown> | undefined) =>
      new Promise((resolve) => releases.push(() => resolve(okEnv({ ...writer, ...(a?.req as object), id: "w1" }))));
    const { bridge } = charactersTab({ [cmd]: held });
    const card = await openCard("w1");
    const field = (await within(card).findByLabelText(label)) as HTMLInputElement;
    if (cmd === "update_character_soul_cmd") await waitFor(() => expect(field.value).toBe("灵魂"));
    manualClock();
    fireEvent.change(field, { target: { value: "第一稿" } });
    await tick(delay + 10);
    expect(sent(bridge, cmd)).toHaveLength(1);
    fireEvent.change(field, { target: { value: "第二稿" } });
    await tick(delay + 10);
    expect(sent(bridge, cmd)).toHaveLength(1);
    expect(field.value).toBe("第二稿");
    releases[0]();
    await tick(10);
    const texts = sent(bridge, cmd).map((c) => JSON.stringify(c.args));
    expect(texts).toHaveLength(2);
    expect(texts[0]).toContain("第一稿");
    expect(texts[1]).toContain("第二稿");
    // The first answer did not put the first draft back over the second.
    expect(field.value).toBe("第二稿");
    releases[1]();
    await tick(10);
    expect(field.value).toBe("第二稿");
  });

  it("creating from a template appends and opens the new card", async () => {
    const { bridge } = charactersTab({ create_character_cmd: okEnv({ ...base, id: "t1", name: "翻译", avatar_emoji: "🌐" }) });
    await openCard("w1");
    fireEvent.click(screen.getByRole("button", { name: "预设模板" }));
    fireEvent.click(screen.getByText("中英日韩多语互译，信达雅兼顾"));
    const card = await waitFor(() => {
      const el = document.querySelector('[data-character-id="t1"]') as HTMLElement | null;
      expect(el).not.toBeNull();
      return el!;
    });
    await within(card).findByLabelText("名称");
    expect((sent(bridge, "create_character_cmd")[0].args!.req as Record<string, unknown>).name).toBe("翻译");
    expect(screen.queryByText("快速添加预设角色")).toBeNull();
  });
});
