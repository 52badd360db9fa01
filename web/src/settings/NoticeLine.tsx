// The one notice of the settings view: success or error, replaced by the next, gone after its time.
import { useSyncExternalStore } from "react";
import { useSettingsStore } from "./store";

export function NoticeLine() {
  const store = useSettingsStore();
  const notice = useSyncExternalStore(store.subscribe, () => store.notice);
  if (!notice) return null;
  return (
    <div key={notice.id} className={notice.kind === "success" ? "settings-notice is-success" : "settings-notice is-error"} role="status">
      {notice.text}
    </div>
  );
}
