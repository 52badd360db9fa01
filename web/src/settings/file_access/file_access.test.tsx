import { fireEvent, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { failEnv, okEnv, renderSettings, sent } from "../../test/settings_rig";
import { fileAccessPolicy } from "../../test/fixtures";

const root = (path: string) => ({ path, name: path.split("/").pop()! });
const policy = fileAccessPolicy({ default_allowed_roots: [root("/home/u/docs")] });
const field = () => screen.getByLabelText("默认授权目录路径") as HTMLInputElement;

describe("file access tab", () => {
  it("a blank path shows the path message and sends nothing", async () => {
    const { bridge } = renderSettings("/settings?tab=file-access", { get_file_access_policy: okEnv(policy) });
    await screen.findByText("/home/u/docs");
    fireEvent.change(field(), { target: { value: "   " } });
    fireEvent.click(screen.getAllByRole("button", { name: "添加" })[0]);
    await screen.findByText("请输入目录路径");
    expect(sent(bridge, "add_default_allowed_root_cmd")).toHaveLength(0);
  });

  it("Enter in the folder field adds the folder as 添加 does", async () => {
    const { bridge } = renderSettings("/settings?tab=file-access", {
      get_file_access_policy: okEnv(policy),
      add_default_allowed_root_cmd: okEnv({ ...policy, default_allowed_roots: [root("/home/u/docs"), root("/srv/x")] }),
    });
    await screen.findByText("/home/u/docs");
    fireEvent.change(field(), { target: { value: "/srv/x" } });
    fireEvent.keyDown(field(), { key: "Enter" });
    await screen.findByText("已添加默认授权目录");
    expect(sent(bridge, "add_default_allowed_root_cmd").map((c) => c.args)).toEqual([{ path: "/srv/x" }]);
  });

  it("a refused path keeps its text; an accepted one is cleared and the returned policy shown", async () => {
    const { bridge } = renderSettings("/settings?tab=file-access", {
      get_file_access_policy: okEnv(policy),
      add_default_allowed_root_cmd: (a: Record<string, unknown> | undefined) =>
        a?.path === "/etc" ? failEnv("添加默认授权目录失败: 受保护") : okEnv({ ...policy, default_allowed_roots: [root("/home/u/docs"), root("/srv/x")] }),
    });
    await screen.findByText("/home/u/docs");
    fireEvent.change(field(), { target: { value: " /etc " } });
    fireEvent.click(screen.getAllByRole("button", { name: "添加" })[0]);
    await screen.findByText("添加默认授权目录失败: 受保护");
    expect(field().value).toBe(" /etc ");
    fireEvent.change(field(), { target: { value: "/srv/x" } });
    fireEvent.click(screen.getAllByRole("button", { name: "添加" })[0]);
    await screen.findByText("已添加默认授权目录");
    expect(screen.getByText("/srv/x")).toBeTruthy();
    await waitFor(() => expect(field().value).toBe(""));
    expect(sent(bridge, "add_default_allowed_root_cmd").map((c) => c.args)).toEqual([{ path: "/etc" }, { path: "/srv/x" }]);
  });

  it("a cancelled folder dialog leaves the field unchanged", async () => {
    renderSettings("/settings?tab=file-access", { get_file_access_policy: okEnv(policy), "plugin:dialog|open": null });
    await screen.findByText("/home/u/docs");
    fireEvent.change(field(), { target: { value: "/typed" } });
    fireEvent.click(screen.getAllByRole("button", { name: "选择目录" })[0]);
    await new Promise((r) => setTimeout(r, 20));
    expect(field().value).toBe("/typed");
  });

  it("roots come as {path, name}: each list shows both and removes by the path", async () => {
    const items = fileAccessPolicy({
      default_allowed_roots: [{ path: "/home/u/docs", name: "docs" }],
      runtime_allowed_roots: [{ path: "/home/u/run", name: "run" }],
      protected_roots: [{ path: "/home/u/secret", name: "secret" }],
    });
    const { bridge } = renderSettings("/settings?tab=file-access", {
      get_file_access_policy: okEnv(items),
      remove_default_allowed_root_cmd: okEnv({ ...items, default_allowed_roots: [] }),
      remove_protected_root_cmd: okEnv({ ...items, default_allowed_roots: [], protected_roots: [] }),
    });
    for (const [name, path] of [["docs", "/home/u/docs"], ["run", "/home/u/run"], ["secret", "/home/u/secret"]]) {
      expect(await screen.findByText(name)).toBeTruthy();
      expect(screen.getByText(path)).toBeTruthy();
    }
    expect(document.body.textContent).not.toContain("[object Object]");
    fireEvent.click(screen.getByRole("button", { name: "移除默认授权目录 /home/u/docs" }));
    await screen.findByText("暂无默认授权目录");
    fireEvent.click(screen.getByRole("button", { name: "移除受保护目录 /home/u/secret" }));
    await screen.findByText("暂无受保护目录");
    expect(sent(bridge, "remove_default_allowed_root_cmd").map((c) => c.args)).toEqual([{ path: "/home/u/docs" }]);
    expect(sent(bridge, "remove_protected_root_cmd").map((c) => c.args)).toEqual([{ path: "/home/u/secret" }]);
  });

  it("tells whether the agent's commands run confined", async () => {
    for (const [confined, text] of [
      [true, "命令隔离：已启用，Agent 运行的命令看不到受保护目录、设置文件和密钥"],
      [false, "命令隔离不可用：Agent 运行的每条命令都需逐条审批"],
    ] as const) {
      const { view } = renderSettings("/settings?tab=file-access", {
        get_file_access_policy: okEnv({ ...policy, commands_confined: confined }),
      });
      expect(await screen.findByText(text)).toBeTruthy();
      view.unmount();
    }
  });
});
