// The page's own context menu, replacing the browser's everywhere: edit actions over an editable
// field, "复制" over a text selection in a chat message bubble, and nothing anywhere else.
import { copyText } from "./clipboard";

export const MENU_WIDTH = 160;
export const EDIT_MENU_HEIGHT = 126;
export const COPY_MENU_HEIGHT = 50;
export const MENU_MARGIN = 8;

/** Marks a chat message bubble whose selected text the menu may copy. */
export const MESSAGE_BUBBLE_ATTRIBUTE = "data-message-bubble";

const NON_TEXT_INPUT_TYPES = new Set([
  "button",
  "checkbox",
  "color",
  "file",
  "hidden",
  "image",
  "radio",
  "range",
  "reset",
  "submit",
]);

export type EditAction = "copy" | "cut" | "paste";

export interface MenuItem {
  action: EditAction;
  label: string;
  shortcut: string | null;
  disabled: boolean;
}

export interface MenuModel {
  kind: "edit" | "selection";
  items: MenuItem[];
  /** The field the edit actions work on (edit menus only). */
  field: HTMLElement | null;
  /** The selected text at the time the menu opened. */
  selectedText: string;
}

/**
 * macOS or not, by the platform name first: a WebKit user agent may name "Macintosh" on any system
 * for site compatibility, while the platform name is the real one.
 */
export function isMacPlatform(nav: Pick<Navigator, "platform" | "userAgent"> = navigator): boolean {
  const probe = nav.platform?.trim() ? nav.platform : (nav.userAgent ?? "");
  return /Mac|iPhone|iPad|iPod/i.test(probe);
}

function shortcutFor(action: EditAction, mac: boolean): string {
  const key = action === "copy" ? "C" : action === "cut" ? "X" : "V";
  return mac ? `⌘${key}` : `Ctrl+${key}`;
}

type TextField = HTMLInputElement | HTMLTextAreaElement;

function isTextField(el: Element): el is TextField {
  if (el instanceof HTMLTextAreaElement) return true;
  return el instanceof HTMLInputElement && !NON_TEXT_INPUT_TYPES.has((el.type || "text").toLowerCase());
}

/** The nearest editable element with contenteditable switched on, if any. */
function editableHost(el: Element): HTMLElement | null {
  const host = el.closest("[contenteditable]");
  if (!(host instanceof HTMLElement)) return null;
  const value = (host.getAttribute("contenteditable") ?? "").toLowerCase();
  return value === "false" ? null : host;
}

/** The editable field a right click at `target` works on, or null when the target is not one. */
export function editableTarget(target: EventTarget | null): HTMLElement | null {
  if (!(target instanceof Element)) return null;
  if (target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement) {
    if (!isTextField(target) || target.disabled || target.readOnly) return null;
    return target;
  }
  const host = editableHost(target);
  if (!host || host.getAttribute("aria-disabled") === "true") return null;
  return host;
}

/** Selection offsets of a text field; some input types (email, number) have none. */
function fieldRange(field: TextField): [number, number] | null {
  try {
    if (field.selectionStart === null || field.selectionEnd === null) return null;
    return [field.selectionStart, field.selectionEnd];
  } catch {
    return null;
  }
}

function documentSelectionWithin(node: Node): string {
  const sel = window.getSelection();
  if (!sel || sel.rangeCount === 0 || sel.isCollapsed) return "";
  const range = sel.getRangeAt(0);
  if (!node.contains(range.commonAncestorContainer)) return "";
  return sel.toString();
}

export function selectedTextOf(field: HTMLElement): string {
  if (field instanceof HTMLInputElement || field instanceof HTMLTextAreaElement) {
    const r = fieldRange(field);
    if (!r) return "";
    return field.value.slice(r[0], r[1]);
  }
  return documentSelectionWithin(field);
}

/** What the menu shows for a right click on `target`; null means no menu. */
export function menuFor(target: EventTarget | null, mac = isMacPlatform()): MenuModel | null {
  const field = editableTarget(target);
  if (field) {
    const selectedText = selectedTextOf(field);
    const nothing = selectedText.length === 0;
    return {
      kind: "edit",
      field,
      selectedText,
      items: [
        { action: "copy", label: "复制", shortcut: shortcutFor("copy", mac), disabled: nothing },
        { action: "cut", label: "剪切", shortcut: shortcutFor("cut", mac), disabled: nothing },
        { action: "paste", label: "粘贴", shortcut: shortcutFor("paste", mac), disabled: false },
      ],
    };
  }
  if (target instanceof Element) {
    const bubble = target.closest(`[${MESSAGE_BUBBLE_ATTRIBUTE}]`);
    if (bubble) {
      const selectedText = documentSelectionWithin(bubble);
      if (selectedText.trim().length > 0) {
        return {
          kind: "selection",
          field: null,
          selectedText,
          items: [{ action: "copy", label: "复制", shortcut: null, disabled: false }],
        };
      }
    }
  }
  return null;
}

/** The menu's top-left corner: at the pointer, kept 8 px inside the window. */
export function placeMenu(
  x: number,
  y: number,
  kind: MenuModel["kind"],
  viewport: { width: number; height: number } = { width: window.innerWidth, height: window.innerHeight },
): { left: number; top: number } {
  const height = kind === "edit" ? EDIT_MENU_HEIGHT : COPY_MENU_HEIGHT;
  const left = Math.max(MENU_MARGIN, Math.min(x, viewport.width - MENU_WIDTH - MENU_MARGIN));
  const top = Math.max(MENU_MARGIN, Math.min(y, viewport.height - height - MENU_MARGIN));
  return { left, top };
}

// ---- actions ----

/** Sets a field's value so that a framework-controlled field sees the change, then fires input. */
function replaceFieldValue(field: TextField, value: string, caret: number): void {
  const proto = field instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  const setter = Object.getOwnPropertyDescriptor(proto, "value")?.set;
  if (setter) setter.call(field, value);
  else field.value = value;
  try {
    field.setSelectionRange(caret, caret);
  } catch {
    // Input types without a caret position.
  }
  field.dispatchEvent(new Event("input", { bubbles: true }));
}

function insertIntoField(field: TextField, text: string): void {
  const r = fieldRange(field) ?? [field.value.length, field.value.length];
  const next = field.value.slice(0, r[0]) + text + field.value.slice(r[1]);
  replaceFieldValue(field, next, r[0] + text.length);
}

function runEditableCommand(host: HTMLElement, command: string, value?: string): boolean {
  host.focus();
  try {
    const done = typeof document.execCommand === "function" && document.execCommand(command, false, value);
    if (done) host.dispatchEvent(new Event("input", { bubbles: true }));
    return done;
  } catch {
    return false;
  }
}

async function readClipboard(): Promise<string | null> {
  try {
    if (navigator.clipboard && typeof navigator.clipboard.readText === "function") {
      return await navigator.clipboard.readText();
    }
  } catch {
    // Permission refused: fall back to the document's paste command.
  }
  return null;
}

export async function runMenuAction(model: MenuModel, action: EditAction): Promise<boolean> {
  if (action === "copy") return copyText(model.selectedText);
  const field = model.field;
  if (!field) return false;
  const isField = field instanceof HTMLInputElement || field instanceof HTMLTextAreaElement;
  if (action === "cut") {
    if (!(await copyText(model.selectedText))) return false;
    if (isField) {
      insertIntoField(field, "");
      return true;
    }
    return runEditableCommand(field, "delete");
  }
  const text = await readClipboard();
  if (text === null) {
    field.focus();
    return runEditableCommand(field, "paste");
  }
  if (isField) {
    field.focus();
    insertIntoField(field, text);
    return true;
  }
  return runEditableCommand(field, "insertText", text);
}
