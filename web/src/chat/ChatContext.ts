import { createContext, useContext, useSyncExternalStore } from "react";
import type { ChatController, ChatState } from "./controller";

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
