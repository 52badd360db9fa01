// The page's first script (public/early.js) against the rest of the page: the commands it sends
// must be registered ones (the build runs the same check), and it must stay quiet on exactly the
// addresses the router gives to the legal-text view.
import { createRoutesFromChildren, matchRoutes } from "react-router-dom";
import type { ReactElement, ReactNode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { commandNamesOf, earlyCommandProblems } from "../../scripts/early_commands.mjs";
import { AppRoutes } from "./App";
import { isLegalPath, LEGAL_SEGMENT } from "./legal_path";

const raw = import.meta.glob(["../../public/early.js", "../bridge/command_types.ts"], { query: "?raw", import: "default", eager: true }) as Record<string, string>;
const earlyScript = raw["../../public/early.js"];
const registered = commandNamesOf(raw["../bridge/command_types.ts"]);

describe("the early script's command names", () => {
  it.each([
    ["a registered name", `bridge.invoke("list_characters_cmd", {});`, []],
    ["a single-quoted registered name", `bridge.invoke('get_config', {});`, []],
    ["an unknown name", `bridge.invoke("list_charcters_cmd", {});`, ['"list_charcters_cmd" is not a command']],
    ["a name in a variable", `var n = "list_characters_cmd"; bridge.invoke(n, {});`, ["invoke(n, …) — name the command with a string literal"]],
    ["a call only mentioned in a comment", `// bridge.invoke("nope", {})\n/* invoke(x) */ bridge.invoke("get_config");`, []],
    ["the helper's literal names, the helper forwarding its parameter", `function ask(name, args) { bridge.invoke(name, args); }\nask("list_characters_cmd", {}); ask('get_config');`, []],
    ["an unknown name through the helper", `function ask(name) { bridge.invoke(name); }\nask("get_confg");`, ['"get_confg" is not a command']],
    ["the helper given a variable", `function ask(name) { bridge.invoke(name); }\nvar c = "get_config"; ask(c);`, ["ask(c, …) — name the command with a string literal"]],
    ["the bridge given another variable beside the helper", `function ask(name) { bridge.invoke(name); }\nvar c = "get_config"; bridge.invoke(c);`, ["invoke(c, …)"]],
  ])("%s", (_, script, expected) => {
    const problems = earlyCommandProblems(script, ["list_characters_cmd", "get_config"]);
    expect(problems).toHaveLength(expected.length);
    expected.forEach((part, i) => expect(problems[i]).toContain(part));
  });

  it("public/early.js sends only registered commands", () => {
    expect(registered.length).toBeGreaterThan(50);
    expect(earlyCommandProblems(earlyScript, registered)).toEqual([]);
  });
});

describe("the legal-text view's addresses", () => {
  const routes = createRoutesFromChildren((AppRoutes() as ReactElement<{ children: ReactNode }>).props.children);
  const routedToLegal = (path: string) => matchRoutes(routes, path)?.at(-1)?.route.path === LEGAL_SEGMENT;

  function runEarlyScriptAt(path: string): string[] {
    window.history.replaceState(null, "", path);
    const invoke = vi.fn((_name: string) => Promise.resolve({ ok: true, data: [], error: null }));
    window.__VEXALO_IPC__ = { invoke } as unknown as NonNullable<typeof window.__VEXALO_IPC__>;
    new Function(earlyScript)();
    return invoke.mock.calls.map((c) => c[0]);
  }

  afterEach(() => {
    window.history.replaceState(null, "", "/");
    delete (window as { __VEXALO_EARLY_CHARACTERS__?: unknown }).__VEXALO_EARLY_CHARACTERS__;
  });

  it.each([
    ["/legal", true],
    ["/legal/", true],
    ["/LEGAL", true],
    ["/legal/privacy", false],
    ["/legal/privacy.md", false],
    ["/legalese", false],
    ["/", false],
    ["/settings", false],
  ])("%s: legal view %s", (path, legal) => {
    expect(isLegalPath(path)).toBe(legal);
    expect(routedToLegal(path)).toBe(legal);
    expect(runEarlyScriptAt(path).length === 0).toBe(legal);
  });
});
