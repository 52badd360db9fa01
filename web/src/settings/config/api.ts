// The configuration tab's one road to the back end (the configuration itself is saved by the settings store).
import { invoke, type ApiResponse } from "../../bridge/ipc";

export interface PreviewResult {
  matched: boolean;
  reason: string;
  matched_rules?: string[];
}

export interface CommandPreviewRequest {
  command: string;
  rules: unknown;
  auto_allow_all_commands: boolean;
  approval_mode: string;
}

export const previewAllowedCommandMatch = (req: CommandPreviewRequest): Promise<ApiResponse<PreviewResult>> =>
  invoke<PreviewResult>("preview_allowed_command_match", { req });
