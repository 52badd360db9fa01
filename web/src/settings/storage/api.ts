// The storage tab's one road to the back end: the two clearing commands.
import { invoke, type ApiResponse } from "../../bridge/ipc";

export const clearMemoryData = (): Promise<ApiResponse<null>> => invoke("clear_memory_data_cmd");
export const clearModelConfigs = (): Promise<ApiResponse<null>> => invoke("clear_model_configs_cmd");
