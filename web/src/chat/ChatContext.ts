import { createContext, useContext, useSyncExternalStore } from "react";
import type { ChatController, ChatState, SessionEntry } from "./controller";

export const ChatContext = createContext<ChatController | null>(null);

export function useController(): ChatController {
  const c = useContext(ChatContext);
  if (!c) throw new Error("chat controller missing");
  return c;
}

export function useChatState(): ChatState {
  const c = useController();
  return useSyncExternalStore(c.subscribe, c.getSnapshot);
}

/**
 * One value of the chat's state, read again at every change: the component is drawn again only when
 * the value differs (by identity), so it must be a primitive or an object the state already holds.
 */
export function useChatSelector<T>(select: (state: ChatState) => T): T {
  const c = useController();
  return useSyncExternalStore(c.subscribe, () => select(c.getSnapshot()));
}

/** The entry of the session in view, when the state holds one. */
export function viewEntryOf(state: ChatState): SessionEntry | undefined {
  return state.sessions.get(state.inView ?? state.pendingId);
}
