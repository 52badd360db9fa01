// One text file of a character (soul, memory index, a memory note) as an editable field: read once
// when the field opens, saved 1.2 s after the last change, marked unsaved until a save of the
// latest text succeeds.
import { useEffect, useRef, useState } from "react";
import { useNotify } from "../store";
import { oneAtATime } from "../../shared/one_at_a_time";

export const FILE_SAVE_DELAY_MS = 1200;

export type AutoSavedFile = ReturnType<typeof useAutoSavedFile>;

/**
 * A text file of the character that loads once and saves itself 1.2 s after the last change. A
 * failed save shows its error and the field stays marked unsaved until a save succeeds.
 */
export function useAutoSavedFile(load: () => Promise<{ ok: boolean; data: unknown }>, save: (content: string) => Promise<{ ok: boolean; error: string | null }>) {
  const notify = useNotify();
  const [loaded, setLoaded] = useState(false);
  const [content, setContent] = useState("");
  const [saving, setSaving] = useState(false);
  const [unsaved, setUnsaved] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  const latest = useRef("");
  const [serial] = useState(oneAtATime);

  useEffect(() => {
    let live = true;
    void load().then((r) => {
      if (!live) return;
      const data = r.data as { content?: unknown } | string | null;
      const text = typeof data === "string" ? data : typeof data?.content === "string" ? data.content : "";
      latest.current = text;
      setContent(text);
      setLoaded(true);
    });
    return () => {
      live = false;
      if (timer.current !== undefined) clearTimeout(timer.current);
    };
    // Loaded once when the card opens.
  }, []);

  const change = (next: string) => {
    latest.current = next;
    setContent(next);
    setUnsaved(true);
    if (timer.current !== undefined) clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      timer.current = undefined;
      void serial(async () => {
        const sentText = latest.current;
        setSaving(true);
        const r = await save(sentText);
        setSaving(false);
        if (r.ok) {
          if (latest.current === sentText) setUnsaved(false);
        } else {
          notify("error", r.error || "保存失败，请稍后再试");
        }
      });
    }, FILE_SAVE_DELAY_MS);
  };

  return { loaded, content, saving, unsaved, change };
}
