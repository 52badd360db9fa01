import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { MemoryRouter, useLocation } from "react-router-dom";
import { describe, expect, it, vi } from "vitest";
import { installStreamBridge, okEnvelope, until } from "../test/stream_bridge";
import { STORAGE_KEYS } from "../page_state/storage";
import { emitCharacterListChanged } from "../page_state/events";
import earlyScript from "../../public/early.js?raw";
import { ConfirmHost } from "./ConfirmBox";
import { CharacterRail } from "./CharacterRail";
import { SessionList } from "./SessionList";
import { buildTree, keepRows, rowsOf, shownTitle } from "./session_tree";

function Where() {
  const l = useLocation();
  return <div data-testid="where">{l.pathname + l.search}</div>;
}

const row = (id: string, extra: Record<string, unknown> = {}) => ({ id, state: "completed", message_count: 2, steps: 0, title: `T-${id}`, ...extra });

/**
 * A fake back end that remembers renames and pins, so that the refresh which follows every
 * lifecycle event agrees with what the page already shows.
 */
async function mount(initial: Record<string, unknown>[], answers: Record<string, (a: Record<string, unknown> | undefined) => unknown> = {}) {
  const sessions = initial.map((r) => ({ ...r }));
  const find = (a: Record<string, unknown> | undefined) => sessions.find((r) => r.id === a?.sessionId);
  const env = installStreamBridge((cmd, args) => {
    if (answers[cmd]) return answers[cmd](args);
    if (cmd === "list_sessions") return okEnvelope(sessions);
    if (cmd === "rename_session_cmd") Object.assign(find(args) ?? {}, { title: args?.title });
    if (cmd === "set_session_pinned_cmd") Object.assign(find(args) ?? {}, { pinned: args?.pinned });
    if (cmd === "get_default_session_cmd") return okEnvelope(null);
    return okEnvelope();
  });
  render(
    <MemoryRouter>
      <SessionList />
      <ConfirmHost />
      <Where />
    </MemoryRouter>,
  );
  await act(async () => {
    await until(() => expect(env.invoked("list_sessions").length).toBeGreaterThan(0));
  });
  await act(async () => {});
  return env;
}

const rowEl = (id: string) => document.querySelector<HTMLElement>(`.session-row[data-session-id="${id}"]`)!;
const openMenu = (id: string) => fireEvent.click(within(rowEl(id)).getByRole("button", { name: "更多操作" }));

describe("session list", () => {
  it("marks the sessions of unlisted relay senders by their platform, and no other", async () => {
    await mount([
      row("f", { unlisted_sender: true, source_platform: "feishu" }),
      row("d", { unlisted_sender: true, source_platform: "dingtalk" }),
      row("o", { source_platform: "feishu" }),
    ]);
    expect(rowEl("f").querySelector(".session-unlisted")?.textContent).toBe("来自未授权的飞书用户");
    expect(rowEl("d").querySelector(".session-unlisted")?.textContent).toBe("来自未授权的钉钉用户");
    expect(rowEl("o").querySelector(".session-unlisted")).toBeNull();
  });

  it("keeps every pinned row and no unpinned one when 30 are pinned", async () => {
    localStorage.setItem(STORAGE_KEYS.activeCharacterId, "c7");
    const sessions = [...Array.from({ length: 30 }, (_, i) => row(`p${i}`, { pinned: true })), ...Array.from({ length: 10 }, (_, i) => row(`u${i}`))];
    const env = await mount(sessions);
    expect(env.invoked("list_sessions")[0]).toEqual({ limit: 96, cursor: 0, characterId: "c7" });
    expect(env.invoked("get_default_session_cmd")[0]).toEqual({ characterId: "c7" });
    expect(document.querySelectorAll(".session-row[data-session-id^='p']")).toHaveLength(30);
    expect(document.querySelectorAll(".session-row[data-session-id^='u']")).toHaveLength(0);
    expect(screen.getByText("置顶会话")).toBeTruthy();
  });

  it("the row menu takes the focus, moves with the arrow keys, and closes on Escape and on a press elsewhere", async () => {
    await mount([row("a"), row("b")]);
    openMenu("a");
    const items = () => within(rowEl("a")).getAllByRole("menuitem");
    expect(document.activeElement).toBe(items()[0]);
    fireEvent.keyDown(document.activeElement!, { key: "ArrowDown" });
    expect(document.activeElement).toBe(items()[1]);
    fireEvent.keyDown(document.activeElement!, { key: "End" });
    expect(document.activeElement).toBe(items()[items().length - 1]);
    fireEvent.keyDown(document.activeElement!, { key: "ArrowDown" });
    expect(document.activeElement).toBe(items()[0]);
    fireEvent.keyDown(document.activeElement!, { key: "ArrowUp" });
    expect(document.activeElement!.textContent).toBe("删除");
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(within(rowEl("a")).queryByRole("menu")).toBeNull();
    expect(document.activeElement).toBe(within(rowEl("a")).getByRole("button", { name: "更多操作" }));

    openMenu("a");
    expect(within(rowEl("a")).getByRole("menu")).toBeTruthy();
    fireEvent.mouseDown(rowEl("b"));
    expect(within(rowEl("a")).queryByRole("menu")).toBeNull();
  });

  it("删除会话's 删除 is styled as destructive; 归档's confirmation is not", async () => {
    await mount([row("a"), row("b", { parent_session_id: "a" })]);
    openMenu("a");
    fireEvent.click(within(rowEl("a")).getByRole("menuitem", { name: "删除" }));
    const dialog = await screen.findByRole("alertdialog", { name: "删除会话" });
    expect(within(dialog).getByRole("button", { name: "删除全部 2 个会话" }).className).toBe("btn btn-danger");
    fireEvent.click(within(dialog).getByRole("button", { name: "取消" }));
    openMenu("a");
    fireEvent.click(within(rowEl("a")).getByRole("menuitem", { name: "归档" }));
    const archive = await screen.findByRole("alertdialog", { name: "归档会话" });
    expect(within(archive).getByRole("button", { name: "归档全部 2 个会话" }).className).toBe("btn btn-primary");
    fireEvent.click(within(archive).getByRole("button", { name: "取消" }));
  });

  it("asks to delete a session with its whole fork tree and sends cascade", async () => {
    let sessions = [row("a"), row("b", { parent_session_id: "a" }), row("c", { parent_session_id: "a" }), row("d", { parent_session_id: "b" }), row("e")];
    // The back end forgets the deleted tree, so the refresh after the lifecycle event agrees.
    const env = await mount([], {
      list_sessions: () => okEnvelope(sessions),
      delete_session_cmd: () => {
        sessions = sessions.filter((s) => s.id === "e");
        return okEnvelope();
      },
    });
    openMenu("a");
    fireEvent.click(screen.getByRole("menuitem", { name: "删除" }));
    const box = await screen.findByRole("alertdialog", { name: "删除会话" });
    expect(within(box).getByText("确定删除会话「T-a」吗？")).toBeTruthy();
    expect(within(box).getByText("该会话包含 3 个分叉子会话，将一并删除。")).toBeTruthy();
    expect(within(box).getByText("该操作不可恢复。")).toBeTruthy();
    await act(async () => fireEvent.click(within(box).getByRole("button", { name: "删除全部 4 个会话" })));
    expect(env.invoked("delete_session_cmd")).toEqual([{ sessionId: "a", cascade: true }]);
    await until(() => expect(rowEl("a")).toBeNull());
    expect(rowEl("d")).toBeNull();
    expect(rowEl("e")).toBeTruthy();
    expect(screen.getByRole("status").textContent).toBe("已删除「T-a」及其所有子会话");
  });

  it("deletes a leaf without cascade, and a cancelled confirmation sends nothing", async () => {
    const env = await mount([row("x")]);
    openMenu("x");
    fireEvent.click(screen.getByRole("menuitem", { name: "删除" }));
    let box = await screen.findByRole("alertdialog");
    fireEvent.click(within(box).getByRole("button", { name: "取消" }));
    expect(env.invoked("delete_session_cmd")).toHaveLength(0);
    openMenu("x");
    fireEvent.click(screen.getByRole("menuitem", { name: "删除" }));
    box = await screen.findByRole("alertdialog");
    await act(async () => fireEvent.click(within(box).getByRole("button", { name: "删除" })));
    expect(env.invoked("delete_session_cmd")).toEqual([{ sessionId: "x", cascade: false }]);
  });

  it("archives a leaf at once and offers no archive or delete for default sessions", async () => {
    const env = await mount([row("leaf"), row("default_vexalo")]);
    openMenu("leaf");
    await act(async () => fireEvent.click(screen.getByRole("menuitem", { name: "归档" })));
    expect(env.invoked("archive_session_cmd")).toEqual([{ sessionId: "leaf", cascade: false }]);
    openMenu("default_vexalo");
    expect(screen.queryByRole("menuitem", { name: "归档" })).toBeNull();
    expect(screen.queryByRole("menuitem", { name: "删除" })).toBeNull();
  });

  it("refuses a blank name without a command, and renames with the trimmed name", async () => {
    const env = await mount([row("r1")]);
    openMenu("r1");
    fireEvent.click(screen.getByRole("menuitem", { name: "重命名" }));
    const input = within(rowEl("r1")).getByRole("textbox");
    fireEvent.change(input, { target: { value: "   " } });
    await act(async () => fireEvent.click(within(rowEl("r1")).getByRole("button", { name: "保存" })));
    expect(screen.getByRole("status").textContent).toBe("会话名称不能为空");
    expect(env.invoked("rename_session_cmd")).toHaveLength(0);
    fireEvent.change(input, { target: { value: "  新名字 " } });
    await act(async () => fireEvent.click(within(rowEl("r1")).getByRole("button", { name: "保存" })));
    expect(env.invoked("rename_session_cmd")).toEqual([{ sessionId: "r1", title: "新名字" }]);
    expect(within(rowEl("r1")).getByText("新名字")).toBeTruthy();
  });

  it("gives the focus back to the row's title after a rename is saved with Enter or left with Escape", async () => {
    await mount([row("r1"), row("r2")]);
    openMenu("r1");
    fireEvent.click(screen.getByRole("menuitem", { name: "重命名" }));
    const input = within(rowEl("r1")).getByRole("textbox");
    expect(document.activeElement).toBe(input);
    fireEvent.change(input, { target: { value: "改好了" } });
    await act(async () => fireEvent.keyDown(input, { key: "Enter" }));
    await until(() => expect(document.activeElement?.textContent).toBe("改好了"));
    expect(rowEl("r1").contains(document.activeElement)).toBe(true);

    openMenu("r2");
    fireEvent.click(screen.getByRole("menuitem", { name: "重命名" }));
    await act(async () => fireEvent.keyDown(within(rowEl("r2")).getByRole("textbox"), { key: "Escape" }));
    expect(document.activeElement).toBe(within(rowEl("r2")).getByRole("button", { name: "T-r2" }));
  });

  it("a delete confirmation starts on 取消, so Enter alone deletes nothing", async () => {
    const env = await mount([row("x")]);
    openMenu("x");
    fireEvent.click(screen.getByRole("menuitem", { name: "删除" }));
    const box = await screen.findByRole("alertdialog");
    expect(document.activeElement).toBe(within(box).getByRole("button", { name: "取消" }));
    await act(async () => fireEvent.keyDown(window, { key: "Escape" }));
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(env.invoked("delete_session_cmd")).toHaveLength(0);
  });

  it("pins a row and navigates to a session with a fresh switch token", async () => {
    const env = await mount([row("s1")]);
    openMenu("s1");
    await act(async () => fireEvent.click(screen.getByRole("menuitem", { name: "置顶" })));
    expect(env.invoked("set_session_pinned_cmd")).toEqual([{ sessionId: "s1", pinned: true }]);
    expect(screen.getByRole("status").textContent).toBe("已置顶「T-s1」");
    fireEvent.click(within(rowEl("s1")).getByText("T-s1"));
    expect(screen.getByTestId("where").textContent).toMatch(/^\/\?session=s1&switch_token=[0-9a-f-]{36}$/);
    fireEvent.click(screen.getByRole("button", { name: /新建任务/ }));
    expect(screen.getByTestId("where").textContent).toMatch(/^\/\?new_task=[0-9a-f-]{36}$/);
  });

  it("follows the back end's change events and the window's focus, and asks on no timer while idle", async () => {
    // An active row (the default session always is one) once had the list asked for every 30 s.
    vi.useFakeTimers();
    try {
      let sessions = [row("a", { state: "active" })];
      const env = await mount([], { list_sessions: () => okEnvelope(sessions) });
      expect(env.subscribed("session-list-changed")).toBe(1);
      const asked = () => env.invoked("list_sessions").length;
      const before = asked();
      await act(async () => void vi.advanceTimersByTime(10 * 60_000));
      expect(asked()).toBe(before);

      // A burst of saves (a turn's start and end) is one load once it has passed.
      sessions = [row("b", { state: "active", title: "新会话" }), ...sessions];
      await act(async () => {
        env.emit("session-list-changed", {});
        env.emit("session-list-changed", {});
        vi.advanceTimersByTime(50);
        env.emit("session-list-changed", {});
        await vi.advanceTimersByTimeAsync(200);
      });
      expect(asked()).toBe(before + 1);
      expect(rowEl("b").textContent).toContain("新会话");

      await act(async () => void window.dispatchEvent(new Event("focus")));
      expect(asked()).toBe(before + 2);
    } finally {
      vi.useRealTimers();
    }
  });

  it("shows the failure of a load", async () => {
    await mount([], { list_sessions: () => ({ ok: false, data: null, error: null }) });
    expect(screen.getByText("加载任务列表失败")).toBeTruthy();
  });
});

describe("session tree", () => {
  it("keeps pinned rows and fills up to 24 with the others in order", () => {
    const rows = rowsOf([...Array.from({ length: 5 }, (_, i) => row(`p${i}`, { pinned: true })), ...Array.from({ length: 30 }, (_, i) => row(`u${i}`))]);
    const kept = keepRows(rows);
    expect(kept.filter((r) => !r.pinned).map((r) => r.id)).toEqual(Array.from({ length: 19 }, (_, i) => `u${i}`));
  });

  it("makes a fork of an unlisted parent a root and counts descendants", () => {
    const t = buildTree(rowsOf([row("a"), row("b", { parent_session_id: "a" }), row("c", { parent_session_id: "b" }), row("orphan", { parent_session_id: "gone" })]));
    expect(t.others.map((n) => [n.row.id, n.descendants])).toEqual([
      ["a", 2],
      ["orphan", 0],
    ]);
    expect(t.byId.get("c")!.depth).toBe(2);
    expect(shownTitle({ id: "0123456789abcdef", title: "  " })).toBe("任务 0123456789ab");
  });
});

describe("character rail", () => {
  it("lists enabled characters and falls back to the default when the selected one disappears", async () => {
    localStorage.setItem(STORAGE_KEYS.activeCharacterId, "gone");
    const changed = vi.fn();
    window.addEventListener("vexalo:character-changed", (e) => changed((e as CustomEvent).detail));
    installStreamBridge((cmd) =>
      cmd === "list_characters_cmd"
        ? okEnvelope([
            { id: "vexalo", name: "维萨洛", avatar_emoji: "", enabled: true },
            { id: "gone", name: "旧", avatar_emoji: "👻", enabled: false },
            { id: "cat", name: "猫", avatar_emoji: "🐱", enabled: true },
          ])
        : okEnvelope(),
    );
    render(
      <MemoryRouter initialEntries={["/settings"]}>
        <CharacterRail />
        <Where />
      </MemoryRouter>,
    );
    await screen.findByText("猫");
    expect(screen.queryByText("旧")).toBeNull();
    expect(screen.getByText("🤖")).toBeTruthy();
    expect(localStorage.getItem(STORAGE_KEYS.activeCharacterId)).toBe("vexalo");
    expect(changed).toHaveBeenCalledWith({ characterId: "vexalo" });
    fireEvent.click(screen.getByText("猫"));
    expect(localStorage.getItem(STORAGE_KEYS.activeCharacterId)).toBe("cat");
    expect(screen.getByTestId("where").textContent).toBe("/");
  });

  it("takes the list the page's first script asked for once, and asks anew on every later load", async () => {
    let asked = 0;
    const { calls } = installStreamBridge((cmd) => {
      if (cmd !== "list_characters_cmd") return okEnvelope();
      asked += 1;
      return okEnvelope([{ id: `c${asked}`, name: `角色${asked}`, avatar_emoji: "🐱", enabled: true }]);
    });
    const listed = () => calls.filter((c) => c.kind === "invoke" && c.name === "list_characters_cmd").length;
    window.eval(earlyScript);
    expect(listed()).toBe(1);
    render(
      <MemoryRouter>
        <CharacterRail />
      </MemoryRouter>,
    );
    await screen.findByText("角色1");
    expect(listed()).toBe(1);
    act(() => emitCharacterListChanged());
    await screen.findByText("角色2");
    expect(listed()).toBe(2);
  });
});
