// The storage tab's one road to the back end: the two clearing commands.
import { invoke } from "../../bridge/ipc";

export const clearMemoryData = () => invoke("clear_memory_data_cmd");
export const clearModelConfigs = () => invoke("clear_model_configs_cmd");
