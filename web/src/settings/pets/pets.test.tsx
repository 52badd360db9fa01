import { fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { PetAgentView } from "../../bridge/command_types";
import { manualClock, okEnv, renderSettings, sent, tick, type Answers } from "../../test/settings_rig";
import { globalConfig, pet } from "../../test/fixtures";
import { missingPresets, PETS_ALL_PRESENT, splitTaskTypes } from "./PetAgentsSection";

const savedPets = (bridge: Parameters<typeof sent>[0]) =>
  sent(bridge, "update_global_config").map((c) => (c.args as { req: { pet_agents: { id: string; name: string }[] } }).req.pet_agents);

function petsTab(pets: Partial<PetAgentView>[], extra: Answers = {}) {
  return renderSettings("/settings?tab=pets", { get_global_config: okEnv(globalConfig({ pet_agents: pets.map(pet) })), list_providers: okEnv([]), ...extra });
}

describe("pet rules", () => {
  it("presets already present (any case) are not added again", () => {
    const ids = missingPresets([{ id: "FOX_SCOUT" } as never]).map((p) => p.id);
    expect(ids).toEqual(["owl_analyst", "beaver_engineer", "dolphin_writer", "collie_planner", "eagle_reviewer"]);
    expect(missingPresets([]).every((p) => p.enabled && p.auto_route_enabled)).toBe(true);
  });

  it("custom task types split at both commas and line breaks", () => {
    expect(splitTaskTypes("Fact Check，调研\n自定义 类型, ")).toEqual(["research", "自定义_类型"]);
  });
});

describe("pets tab", () => {
  afterEach(() => vi.useRealTimers());

  it('"补齐预置宠物" pressed twice adds the six presets once, saved with "宠物配置已收好"', async () => {
    const { bridge } = petsTab([]);
    const fill = await screen.findByRole("button", { name: "补齐预置宠物" });
    await waitFor(() => expect((fill as HTMLButtonElement).disabled).toBe(false));
    manualClock();
    fireEvent.click(fill);
    fireEvent.click(fill);
    await tick(710);
    expect(savedPets(bridge)).toHaveLength(1);
    expect(savedPets(bridge)[0].map((p) => p.id)).toEqual(["fox_scout", "owl_analyst", "beaver_engineer", "dolphin_writer", "collie_planner", "eagle_reviewer"]);
    expect(document.querySelectorAll(".pet-card")).toHaveLength(6);
    expect(screen.getByText("宠物配置已收好")).toBeTruthy();
  });

  it("补齐预置宠物 with all six present says so and saves nothing", async () => {
    const all = missingPresets([]);
    const { bridge } = petsTab(all);
    const fill = await screen.findByRole("button", { name: "补齐预置宠物" });
    await waitFor(() => expect(document.querySelectorAll(".pet-card")).toHaveLength(6));
    fireEvent.click(fill);
    await screen.findByText(PETS_ALL_PRESENT);
    expect(document.querySelectorAll(".pet-card")).toHaveLength(6);
    expect(savedPets(bridge)).toHaveLength(0);
  });

  it("a new pet's card is scrolled into view with its first field focused", async () => {
    const scrolled = vi.fn();
    Element.prototype.scrollIntoView = scrolled;
    petsTab([{ id: "p1", name: "小狐", description: "", system_prompt: "", enabled: true }]);
    const add = await screen.findByRole("button", { name: "新增宠物" });
    await waitFor(() => expect((add as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(add);
    const card = document.querySelector<HTMLElement>('[data-pet-index="1"]')!;
    expect(document.activeElement).toBe(within(card).getByLabelText("宠物 ID（命令名）"));
    expect(scrolled.mock.contexts[0]).toBe(card);
    delete (Element.prototype as { scrollIntoView?: unknown }).scrollIntoView;
  });

  it("a blank name blocks the save with the name message until it is filled", async () => {
    const pet = { id: "p1", name: "小狐", description: "", system_prompt: "", enabled: true };
    const { bridge } = petsTab([pet]);
    const card = await waitFor(() => {
      const el = document.querySelector(".pet-card") as HTMLElement | null;
      expect(el).not.toBeNull();
      return el!;
    });
    manualClock();
    fireEvent.change(within(card).getByLabelText("宠物名称"), { target: { value: "  " } });
    await tick(710);
    expect(screen.getByText("每只宠物都需要名称")).toBeTruthy();
    expect(savedPets(bridge)).toHaveLength(0);
    expect(within(card).getByRole("heading").textContent).toBe("宠物 1");
    fireEvent.change(within(card).getByLabelText("宠物名称"), { target: { value: "小狐狸" } });
    await tick(710);
    expect(savedPets(bridge)[0]).toEqual([expect.objectContaining({ id: "p1", name: "小狐狸" })]);
    expect(screen.queryByText("每只宠物都需要名称")).toBeNull();
  });

  it("a pet bound to a deleted provider shows it as gone and keeps it", async () => {
    petsTab([{ id: "p1", name: "小狐", description: "", system_prompt: "", enabled: true, model_provider_id: "gone", model_protocol: "openai", model_id: "m" }]);
    const select = (await screen.findByLabelText("绑定 Provider")) as HTMLSelectElement;
    await waitFor(() => expect(select.value).toBe("gone"));
    expect(select.selectedOptions[0].textContent).toBe("已失效: gone");
  });
});
