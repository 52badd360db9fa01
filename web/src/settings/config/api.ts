// The configuration tab's one road to the back end (the configuration itself is saved by the settings store).
import { invoke, type AnswerOf, type ArgsOf } from "../../bridge/ipc";

export type PreviewResult = AnswerOf<"preview_allowed_command_match">;
export type CommandPreviewRequest = ArgsOf<"preview_allowed_command_match">["req"];

export const previewAllowedCommandMatch = (req: CommandPreviewRequest) => invoke("preview_allowed_command_match", { req });
