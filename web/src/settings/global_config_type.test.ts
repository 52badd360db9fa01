// The page's configuration is the view's generated type, so a view that reads a setting the back
// end no longer answers (or never did) fails to typecheck instead of reading undefined.
import { describe, expect, it } from "vitest";
import type { CommandTypes } from "../bridge/command_types";
import { normalizeGlobalConfig, type GlobalConfig } from "./global_config";

describe("the page's configuration type", () => {
  it("is the answer of get_global_config and has none of the fields it lacks", () => {
    const config: GlobalConfig = normalizeGlobalConfig({ max_steps: 12, memory_strategy: { max_prompt_entries: 99 } });
    const answer: CommandTypes["get_global_config"]["answer"] = config;
    // @ts-expect-error: the wait is approval_timeout_secs; an older name is not a field
    expect(answer.approval_timeout).toBeUndefined();
    // @ts-expect-error: the settings are answered flat, not under a "general" part
    expect(config.general).toBeUndefined();
    // @ts-expect-error: a pet answers its model binding, not a "model" field
    expect(config.pet_agents[0]?.model).toBeUndefined();
    // Every field of the view is declared present: the notice is text or null, never left out.
    const notice: string | null = config.config_file_notice;
    void notice;
    expect(config.max_steps).toBe(12);
    expect(config.memory_strategy.max_prompt_entries).toBe(24);
  });
});
