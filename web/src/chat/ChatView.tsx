// The chat pane of the workspace. It stays mounted while the settings are shown and is told whether
// it is visible, so it can pause rendering, polling and focus handling while hidden.
export interface ChatViewProps {
  visible: boolean;
}

export default function ChatView({ visible }: ChatViewProps) {
  return <div className="chat-view" data-visible={visible ? "true" : "false"} />;
}
