// The one copy function of the page: the back end's clipboard first, then the browser's clipboard,
// then a hidden text area copied with the document's copy command. The caller shows its own notice.
import { writeClipboardTextCmd } from "../bridge/api";
import { isDesktop } from "../bridge/ipc";

function copyWithTextArea(text: string): boolean {
  const area = document.createElement("textarea");
  area.value = text;
  area.readOnly = true;
  area.className = "clipboard-scratch";
  document.body.appendChild(area);
  try {
    area.select();
    return typeof document.execCommand === "function" && document.execCommand("copy");
  } catch {
    return false;
  } finally {
    area.remove();
  }
}

export async function copyText(text: string): Promise<boolean> {
  if (typeof text !== "string" || text.length === 0) return false;
  if (isDesktop()) {
    const r = await writeClipboardTextCmd(text);
    if (r.ok) return true;
  }
  try {
    if (navigator.clipboard && typeof navigator.clipboard.writeText === "function") {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    // Permission refused or no secure context: try the last way.
  }
  return copyWithTextArea(text);
}
