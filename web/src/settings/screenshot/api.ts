// The screenshot tab's one road to the back end.
import { invoke, type ApiResponse } from "../../bridge/ipc";

export const openScreenRecordingSettings = (): Promise<ApiResponse<null>> => invoke("open_macos_screen_recording_settings_cmd");
