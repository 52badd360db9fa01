import { render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import earlyScript from "../public/early.js?raw";
import { takeEarly } from "./bridge/early";
import { AppAt } from "./shell/App";
import { STORAGE_KEYS } from "./page_state/storage";
import { installStreamBridge, okEnvelope } from "./test/stream_bridge";

const SIDEBAR = ["list_characters_cmd"];
const CHAT = ["get_active_config", "get_global_config"];

afterEach(() => window.history.replaceState(null, "", "/"));

describe("the page's first script", () => {
  it.each([
    ["/", [...SIDEBAR, ...CHAT]],
    ["/settings", SIDEBAR],
    ["/legal", []],
    ["/legal/", []],
  ])("at %s asks for %j", (path, names) => {
    window.history.replaceState(null, "", path);
    const { calls } = installStreamBridge();
    window.eval(earlyScript);
    expect(calls.map((c) => c.name)).toEqual(names);
    expect(Object.keys(window.__VEXALO_EARLY__ ?? {})).toEqual(names);
  });

  it("is what the first views ask: each is sent once and its reply reaches the view", async () => {
    localStorage.setItem(STORAGE_KEYS.firstEntryApprovalSetup, "1");
    localStorage.setItem(STORAGE_KEYS.firstEntryWarningAck, "1");
    const { calls, invoked } = installStreamBridge((cmd) => {
      if (cmd === "list_characters_cmd") return okEnvelope([{ id: "vexalo", name: "猫咪助手", avatar_emoji: "🐱", enabled: true }]);
      if (cmd === "get_active_config") return okEnvelope({ general: { is_configured: false } });
      if (cmd === "get_global_config") return okEnvelope({ persona_preset: "abstract_mode" });
      return okEnvelope();
    });
    window.eval(earlyScript);
    expect(calls.map((c) => [c.name, c.args])).toEqual([
      ["list_characters_cmd", {}],
      ["get_active_config", undefined],
      ["get_global_config", undefined],
    ]);

    render(<AppAt path="/" />);
    await screen.findByText("猫咪助手");
    // The model check's reply opens the setup card, in the wording of the persona preset read early.
    await screen.findByText("整活之前：先接入 General 模型");
    await waitFor(() => expect(invoked("get_working_directory")).toHaveLength(1));
    for (const name of [...SIDEBAR, ...CHAT]) expect(invoked(name), name).toHaveLength(1);
    expect(window.__VEXALO_EARLY__).toEqual({});
  });
});

describe("takeEarly", () => {
  const sent = Promise.resolve("reply");
  it.each([
    ["the same arguments", { args: '{"characterId":"a"}' }, { characterId: "a" }, true],
    ["other arguments", { args: '{"characterId":"a"}' }, { characterId: "b" }, false],
    ["arguments where none were sent", { args: "" }, {}, false],
    ["no arguments where none were sent", { args: "" }, undefined, true],
  ])("hands out the request for %s at most once", (_label, request, args, taken) => {
    window.__VEXALO_EARLY__ = { get_character_cmd: { ...request, sent } };
    expect(takeEarly("get_character_cmd", args)).toBe(taken ? sent : null);
    expect(takeEarly("get_character_cmd", args)).toBeNull();
  });

  it("has nothing to hand out without the first script", () => {
    expect(takeEarly("list_sessions", {})).toBeNull();
  });
});
