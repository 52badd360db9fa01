// The sidebar's one road to the back end: the characters of the rail and the sessions of the list.
// The session actions that announce a change of the list live in the shell's commands and are
// passed on from here.
import { invoke, type ApiResponse } from "../shell/ipc";

export { archiveSession, deleteSession, listSessions, renameSession, setSessionPinned } from "../shell/api";

// The rail's first list, asked for by the page's first script (src/early.ts) while the framework and
// the views are still loading, so that the back end works on it meanwhile; the rail's first load
// takes it, every later load asks anew.
let earlyCharacters: Promise<ApiResponse<unknown>> | null = null;

/** Asks for the character list ahead of the first render; the rail's next load takes the answer. */
export function requestCharactersEarly(): void {
  earlyCharacters ??= invoke("list_characters_cmd", {});
}

export const listCharacters = (): Promise<ApiResponse<unknown>> => {
  const early = earlyCharacters;
  earlyCharacters = null;
  return early ?? invoke("list_characters_cmd", {});
};
export const getDefaultSession = (characterId: string): Promise<ApiResponse<unknown>> => invoke("get_default_session_cmd", { characterId });
