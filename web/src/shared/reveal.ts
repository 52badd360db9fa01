// Bringing a just-added item to the user: it is scrolled into view and its first field takes the
// focus, so typing goes where the new item is rather than to the page body.

const FIELDS = "input:not([type=hidden]):not([disabled]), textarea:not([disabled]), select:not([disabled])";

/** Scrolls `item` into view and focuses its first field (or the item itself when it has none). */
export function revealNewItem(item: HTMLElement | null): void {
  if (!item) return;
  // jsdom has no scrolling; the real window does.
  item.scrollIntoView?.({ block: "start", behavior: "auto" });
  const field = item.querySelector<HTMLElement>(FIELDS);
  if (field) field.focus({ preventScroll: true });
  else {
    if (!item.hasAttribute("tabindex")) item.tabIndex = -1;
    item.focus({ preventScroll: true });
  }
}
