// The settings tests' scripted answers are checked against each command's declared answer: a fake
// that leaves out a field, misshapes one or names no command fails the type check.
import { describe, expect, it } from "vitest";
import type { GlobalConfigView } from "../bridge/command_types";
import { fileAccessPolicy, globalConfig, GLOBAL_CONFIG, sessionRow } from "./fixtures";
import { failEnv, looseEnv, okEnv, type Answers } from "./settings_rig";

describe("scripted answers", () => {
  it("are the command's own records", () => {
    const withoutProxy: Omit<GlobalConfigView, "network_proxy"> = GLOBAL_CONFIG;
    const answers: Answers = {
      get_global_config: okEnv(globalConfig({ approval_mode: "manual" })),
      list_sessions: (args) => okEnv([sessionRow({ id: `s${args?.cursor ?? 0}` })]),
      get_session_detail: failEnv("会话未找到: x"),
      // The bare-value commands answer their value, not an envelope.
      list_asr_provider_templates_cmd: [],
    };
    const refused: Answers[] = [
      // @ts-expect-error: the global settings without a field the view may read
      { get_global_config: okEnv(withoutProxy) },
      // @ts-expect-error: a root is `{ path, name }`, not the path alone
      { get_file_access_policy: okEnv(fileAccessPolicy({ default_allowed_roots: ["/home/u"] })) },
      // @ts-expect-error: a function's reply is checked as well
      { list_sessions: () => okEnv([{ id: "s1" }]) },
      // @ts-expect-error: no such command
      { get_global_configs: okEnv(null) },
      // @ts-expect-error: a bare-value command answers no envelope
      { list_asr_provider_templates_cmd: okEnv([]) },
    ];
    // An older or damaged answer is said so.
    const older: Answers = { get_global_config: looseEnv({ approval_mode: "auto_read" }) };
    expect(Object.keys(answers)).toHaveLength(4);
    void [refused, older];
  });
});
