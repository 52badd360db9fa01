// The speech-output tab's one road to the back end. The settings themselves load through the
// settings store (shared item "tts").
import { createChannel, invoke, type ApiResponse } from "../../bridge/ipc";
import type { SynthesisResult, TtsSettings, ValidationResult } from "./forms";

export const initTtsProviders = (): Promise<ApiResponse<TtsSettings>> => invoke<TtsSettings>("init_tts_providers_cmd");
export const setActiveTtsProvider = (provider_id: string): Promise<ApiResponse<unknown>> => invoke("set_active_tts_provider_cmd", { req: { provider_id } });
export const updateTtsProvider = (req: Record<string, unknown>): Promise<ApiResponse<unknown>> => invoke("update_tts_provider_cmd", { req });
export const validateTtsProvider = (provider_id: string): Promise<ApiResponse<ValidationResult>> =>
  invoke<ValidationResult>("validate_tts_provider_cmd", { req: { provider_id } });

export interface SynthesisBody {
  text: string;
  retry_count: number;
  enable_fallback: boolean;
}

/** The streamed synthesis; each channel message goes to `onEvent`. */
export const synthesizeTtsStream = (req: SynthesisBody, onEvent: (msg: unknown) => void): Promise<ApiResponse<SynthesisResult>> =>
  invoke<SynthesisResult>("synthesize_tts_stream", { req, onEvent: createChannel(onEvent) });
export const synthesizeTts = (req: SynthesisBody): Promise<ApiResponse<SynthesisResult>> => invoke<SynthesisResult>("synthesize_tts", { req });
