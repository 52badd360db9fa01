// The speech-output tab's one road to the back end. The settings themselves load through the
// settings store (shared item "tts").
import { createChannel, invoke, type ArgsOf } from "../../bridge/ipc";

export type UpdateTtsProviderBody = ArgsOf<"update_tts_provider_cmd">["req"];
export type SynthesisBody = ArgsOf<"synthesize_tts">["req"];

export const initTtsProviders = () => invoke("init_tts_providers_cmd");
export const setActiveTtsProvider = (provider_id: string) => invoke("set_active_tts_provider_cmd", { req: { provider_id } });
export const updateTtsProvider = (req: UpdateTtsProviderBody) => invoke("update_tts_provider_cmd", { req });
export const validateTtsProvider = (provider_id: string) => invoke("validate_tts_provider_cmd", { req: { provider_id } });

/** The streamed synthesis; each channel message goes to `onEvent`. */
export const synthesizeTtsStream = (req: SynthesisBody, onEvent: (msg: unknown) => void) =>
  invoke("synthesize_tts_stream", { req, onEvent: createChannel(onEvent) as { __channel: number } });
export const synthesizeTts = (req: SynthesisBody) => invoke("synthesize_tts", { req });
