// The sidebar's one road to the back end: the characters of the rail and the sessions of the list.
// The session actions that announce a change of the list live in the shell's commands and are
// passed on from here.
import { invoke, invokeOrTakeEarly, listen } from "../bridge/ipc";

export { archiveSession, deleteSession, listSessions, renameSession, setSessionPinned } from "../bridge/api";

/** The rail's list: its first load takes the request the page's first script sent (src/bridge/early.ts). */
export const listCharacters = () => invokeOrTakeEarly("list_characters_cmd", {});
export const getDefaultSession = (characterId: string) => invoke("get_default_session_cmd", { characterId });

/** The back end's word that a session was made, saved or removed (or changed behind the list). */
export const SESSION_LIST_CHANGED_EVENT = "session-list-changed";
export const onSessionListChanged = (handler: () => void) => listen(SESSION_LIST_CHANGED_EVENT, () => handler());
