import { fireEvent, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { okEnv, renderSettings, sent } from "../../test/settings_rig";
import { character, favorite } from "../../test/fixtures";

const fav = (id: string, character_id: string, message_role = "assistant") => favorite({ id, character_id, message_role, message_content: `内容 ${id}`, created_at: "2026-01-02 10:00:00" });

describe("favorites", () => {
  it("favorites of deleted characters are grouped under 未知; removing one drops it", async () => {
    const { bridge } = renderSettings("/settings?tab=favorites", {
      list_favorites_cmd: okEnv([fav("f1", "w1"), fav("f2", "gone1", "user"), fav("f3", "gone2")]),
      list_characters_cmd: okEnv([character({ id: "w1", name: "写手", avatar_emoji: "✍️" })]),
    });
    await screen.findByText("内容 f1");
    expect(sent(bridge, "list_favorites_cmd")[0].args).toEqual({ limit: 200, offset: 0 });
    const tabs = () => screen.getAllByRole("tab").map((t) => t.textContent);
    expect(tabs()).toEqual(["全部 3", "✍️ 写手 1", "未知 2"]);
    fireEvent.click(screen.getByRole("tab", { name: "未知 2" }));
    expect(screen.queryByText("内容 f1")).toBeNull();
    expect(screen.getByText("你")).toBeTruthy();
    expect(screen.getByText("助手")).toBeTruthy();
    fireEvent.click(screen.getAllByRole("button", { name: "删除收藏" })[0]);
    await waitFor(() => expect(screen.queryByText("内容 f2")).toBeNull());
    expect(sent(bridge, "remove_favorite_cmd")[0].args).toEqual({ favoriteId: "f2" });
    expect(tabs()).toEqual(["全部 2", "✍️ 写手 1", "未知 1"]);
  });
});
