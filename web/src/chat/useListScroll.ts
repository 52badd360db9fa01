// The message list's scrolling and windowing: sticking to the bottom while the user is near it, the
// user's wheel, keys, drag and held pointer that end it, the place kept while heights above change or
// older messages go in, a session opened at its bottom, and which bubbles of a long list are drawn.
// The list calls it and draws what it returns; the hook reads and writes the list's element only.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type RefObject, type WheelEvent as ReactWheelEvent } from "react";
import { measuredTops, windowByPx } from "../shared/windowing";
import type { SessionEntry } from "./sessions_store";
import { WELCOME_ID, MARKDOWN_GREW } from "./ids";
import type { ChatMessage } from "./types";

export const STICK_THRESHOLD_PX = 140;
export const OLDER_LOAD_THRESHOLD_PX = 300;
export const WINDOW_FROM = 116;
export const WINDOW_RENDER_FROM = 140;
export const ESTIMATED_MESSAGE_PX = 176;
export const WINDOW_OVERSCAN = 10;
/** How long the list's scrolling must be still before corrections held in the top spacer are applied. */
export const SCROLL_SETTLE_MS = 150;
/** How far past the visible part, above and below, bubbles are drawn: ten of the estimated size. */
export const WINDOW_OVERSCAN_PX = WINDOW_OVERSCAN * ESTIMATED_MESSAGE_PX;

/** The first bubble in view when the list was last read: its message, its top in the list's content and in the view. */
interface Anchor {
  id: string;
  contentTop: number;
  viewTop: number;
}

// The drawn heights of messages (bubble and the gap after it), by what decides them: role, state,
// segments and text. A bubble mounted again, or a session opened again, starts at its own height;
// the ones never drawn count as the mean of their role's. Heights hold for the list's width they
// were measured at. Two messages of a list that read alike ("好的。" after a command, twice) are
// told apart by their place among the alike ones: sharing one key, a taller and a shorter bubble
// would each overwrite the other's height at every drawing and the list would redraw without end.
const MAX_KEPT_HEIGHTS = 20000;
const drawnHeights = new Map<string, number>();
let drawnWidth = 0;
// A message object never changes (an edit makes a new one), so its key is made once.
const contentKeys = new WeakMap<ChatMessage, string>();
function contentKey(m: ChatMessage): string {
  let key = contentKeys.get(m);
  if (key === undefined) {
    key = `${m.role}|${m.status}|${m.segments?.length ?? 0}|${m.content}`;
    contentKeys.set(m, key);
  }
  return key;
}
// Each list of messages (a new array with every change) gets its keys once, distinct within it.
const listKeys = new WeakMap<readonly ChatMessage[], Map<ChatMessage, string>>();
function heightKeysOf(list: readonly ChatMessage[]): Map<ChatMessage, string> {
  let keys = listKeys.get(list);
  if (keys) return keys;
  keys = new Map();
  const alike = new Map<string, number>();
  for (const m of list) {
    const base = contentKey(m);
    const n = alike.get(base) ?? 0;
    alike.set(base, n + 1);
    keys.set(m, n === 0 ? base : `${base}#${n}`);
  }
  listKeys.set(list, keys);
  return keys;
}
function keepHeight(key: string, px: number): boolean {
  const had = drawnHeights.get(key);
  if (had !== undefined && Math.abs(had - px) < 0.5) return false;
  drawnHeights.delete(key);
  drawnHeights.set(key, px);
  if (drawnHeights.size > MAX_KEPT_HEIGHTS) drawnHeights.delete(drawnHeights.keys().next().value as string);
  return true;
}

/** The first bubble in view when the list was last read: its message, its top in the list's content and in the view. */
interface Anchor {
  id: string;
  contentTop: number;
  viewTop: number;
}

export interface ListScrollInput {
  entry: Pick<SessionEntry, "id" | "messages" | "partial">;
  /** The view is shown: a hidden list's scroll events and its sticking are left alone. */
  visible: boolean;
  /** A turn of the session runs: the list follows its growth at once rather than smoothly. */
  running: boolean;
  /** Bumped at each of the user's own sends. */
  sentToken: number;
  loadingOlder: boolean;
  /** Loads a page of older messages; answers how many went in above. */
  loadOlder: () => Promise<number>;
}

export interface ListScroll {
  listRef: RefObject<HTMLDivElement | null>;
  /** The spacer above the drawn bubbles of a windowed list. */
  topSpacerRef: RefObject<HTMLDivElement | null>;
  onScroll: () => void;
  onWheel: (ev: ReactWheelEvent) => void;
  onPointerDown: () => void;
  onKeyDown: (ev: ReactKeyboardEvent) => void;
  /** The 滚动到底部 button is shown: the list does not stick to its bottom. */
  showBottom: boolean;
  /** The 滚动到底部 button's click. */
  toBottom: () => void;
  /** The messages to draw, in order: all of them, or a long list's window. */
  shown: readonly ChatMessage[];
  windowed: boolean;
  /** The heights of the spacers above and below the window. */
  topSpacer: number;
  bottomSpacer: number;
}

export function useListScroll({ entry, visible, running, sentToken, loadingOlder, loadOlder }: ListScrollInput): ListScroll {
  const listRef = useRef<HTMLDivElement>(null);
  const stick = useRef(true);
  const [showBottom, setShowBottom] = useState(false);
  // Where the list was scrolled to and how tall its view was, as last reported. Only the window
  // reads them: a list too short to be windowed draws every bubble wherever it is scrolled, so its
  // scroll events, one after each growth of a stuck list that its own scroll took to the bottom,
  // draw nothing again.
  const seen = useRef({ scrollTop: 0, height: 800 });
  const [, setSeenVersion] = useState(0);
  const pendingCorrection = useRef<number | null>(null);
  // Bumped when a drawn height changed, so the spacers and the window follow.
  const [heightsVersion, setHeightsVersion] = useState(0);
  // How far the first message starts into the list's content (its padding and the history hint).
  const leadPx = useRef(0);
  // The first bubble in view: when heights above it are corrected, or older messages go in above,
  // the list scrolls by as much, so what the user reads stays where it was.
  const anchor = useRef<Anchor | null>(null);
  // While the user scrolls (a wheel's animated scroll, a dragged bar), any write of the scroll
  // position ends the engine's scroll animation, so the wheel would travel a fraction of its
  // notches. Corrections above the first bubble in view then go into the top spacer instead:
  // `spacerOffset` is how much taller it is drawn than its true height. When the scrolling has
  // been still for SCROLL_SETTLE_MS, the spacer and the scroll position are set true together.
  const topSpacerRef = useRef<HTMLDivElement>(null);
  const spacerOffset = useRef(0);
  const scrollingUntil = useRef(0);
  const settleTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const [, setSettled] = useState(0);

  const maybeLoadOlder = useCallback(async () => {
    const el = listRef.current;
    if (!el || !entry.partial || loadingOlder) return;
    if (el.scrollHeight <= el.clientHeight) return;
    if (el.scrollTop > OLDER_LOAD_THRESHOLD_PX) return;
    const before = el.scrollHeight;
    pendingCorrection.current = before;
    const added = await loadOlder();
    if (added === 0) pendingCorrection.current = null;
  }, [loadOlder, entry.partial, loadingOlder]);

  /**
   * The first bubble in the list's visible part, with its place; null without layout or when only
   * spacers are in view. The welcome is passed over: older history goes in after it, and what the
   * user reads is the history.
   */
  const findAnchor = (): Anchor | null => {
    const el = listRef.current;
    if (!el) return null;
    const box = el.getBoundingClientRect();
    if (box.height <= 0) return null;
    for (const b of el.querySelectorAll<HTMLElement>(":scope > .message")) {
      const id = b.dataset.messageId;
      if (!id || id === WELCOME_ID) continue;
      const r = b.getBoundingClientRect();
      if (r.top >= box.bottom) break;
      if (r.bottom > box.top) return { id, contentTop: r.top - box.top + el.scrollTop, viewTop: r.top - box.top };
    }
    return null;
  };

  // Where the list last was: a scroll upwards away from the bottom is the user's (the view only
  // ever scrolls down), and it ends the sticking even close to the bottom; scrolling back down to
  // the bottom, or 滚动到底部, starts it again. Growth of the content sends no scroll event.
  const lastTop = useRef(0);
  const lastHeight = useRef(0);
  // The list's own smooth scroll to the bottom is under way: its scroll events, reported from
  // anywhere above the bottom on the way down, are not the user's.
  const ownSmooth = useRef(false);
  /** The list was placed by its own code: its next scroll event is read from here. */
  const placed = (el: HTMLElement) => {
    lastTop.current = el.scrollTop;
    lastHeight.current = el.scrollHeight;
  };
  /** The spacer's drawn excess is given back to the scroll position, once the scrolling is still. */
  const settle = () => {
    settleTimer.current = null;
    const el = listRef.current;
    const spacer = topSpacerRef.current;
    const offset = spacerOffset.current;
    spacerOffset.current = 0;
    if (!el || !spacer || Math.abs(offset) < 0.5) return;
    spacer.style.height = `${Math.max(0, (parseFloat(spacer.style.height) || 0) - offset)}px`;
    if (stick.current && !leftByHand(el)) el.scrollTop = el.scrollHeight;
    else el.scrollTop -= offset;
    placed(el);
    anchor.current = findAnchor();
    setSettled((v) => v + 1);
  };
  // The user's own hand on the list: a pointer pressed in it (on its scroll bar, a touch, a
  // middle-click scroll) and held, or let go a moment ago. A dragged bar moves the list at once but
  // reports its scroll only in the next frame; a drawing in between must not read the list as still
  // at its bottom and take it back there.
  const pointerHeld = useRef(false);
  const pointerUntil = useRef(0);
  useEffect(() => {
    const up = () => {
      if (!pointerHeld.current) return;
      pointerHeld.current = false;
      pointerUntil.current = performance.now() + SCROLL_SETTLE_MS;
    };
    const names = ["pointerup", "pointercancel", "mouseup", "blur"] as const;
    for (const n of names) window.addEventListener(n, up, true);
    return () => {
      for (const n of names) window.removeEventListener(n, up, true);
    };
  }, []);
  /**
   * Before the list places itself at its bottom: when the user's hand took it up since it was last
   * placed or reported, and it is now short of the bottom, the sticking ends there, as the coming
   * scroll event would end it. Growth of the content alone never lowers the scroll position, so
   * without the user's input a lower position is left to the sticking.
   */
  const leftByHand = (el: HTMLElement): boolean => {
    if (!stick.current) return false;
    if (!pointerHeld.current && performance.now() >= pointerUntil.current) return false;
    if (el.scrollTop >= lastTop.current - 1) return false;
    if (el.scrollHeight - el.scrollTop - el.clientHeight <= 1) {
      // Still at the bottom: the content got shorter under the pointer (a card folded) and the
      // browser moved the view up with it. The next drawing reads the list from here.
      placed(el);
      return false;
    }
    stick.current = false;
    ownSmooth.current = false;
    lastTop.current = el.scrollTop;
    lastHeight.current = el.scrollHeight;
    anchor.current = findAnchor();
    setShowBottom(true);
    return true;
  };
  const userScrolling = () => {
    scrollingUntil.current = performance.now() + SCROLL_SETTLE_MS;
    if (settleTimer.current !== null) clearTimeout(settleTimer.current);
    settleTimer.current = setTimeout(settle, SCROLL_SETTLE_MS);
  };
  useEffect(() => () => {
    if (settleTimer.current !== null) clearTimeout(settleTimer.current);
  }, []);

  const onScroll = () => {
    const el = listRef.current;
    if (!el || !visible) return;
    userScrolling();
    const fromBottom = el.scrollHeight - el.scrollTop - el.clientHeight;
    const movedUp = el.scrollTop < lastTop.current - 1;
    lastTop.current = el.scrollTop;
    // Far from the bottom without moving up is the user's only if the content did not grow since the
    // list was last placed: an answer can outgrow a stuck list before that scroll is reported.
    const grew = el.scrollHeight > lastHeight.current + 1;
    lastHeight.current = el.scrollHeight;
    const onItsWay = ownSmooth.current && !movedUp;
    if (fromBottom <= 1 || movedUp) ownSmooth.current = false;
    // Growth and the list's own smooth scroll keep a stuck list stuck; they never stick a list the
    // user left, however its scroll event reads (its place may have been taken before the event).
    if ((fromBottom > STICK_THRESHOLD_PX && !grew && !onItsWay) || (movedUp && fromBottom > 1)) stick.current = false;
    else if (!movedUp && (fromBottom <= STICK_THRESHOLD_PX || stick.current)) stick.current = true;
    anchor.current = findAnchor();
    // Set only when it changes: even an unchanged value may draw the list once more.
    if (showBottom === stick.current) setShowBottom(!stick.current);
    const wasSeen = seen.current;
    seen.current = { scrollTop: el.scrollTop, height: el.clientHeight };
    const moved = wasSeen.scrollTop !== el.scrollTop || wasSeen.height !== el.clientHeight;
    // A stuck list short of its bottom is drawn again too: the drawing takes it the rest of the way.
    if (moved && (entry.messages.length > WINDOW_RENDER_FROM || (stick.current && fromBottom > 1))) setSeenVersion((v) => v + 1);
    void maybeLoadOlder();
  };

  // A wheel turned upwards is the user's wish to read back, even before its scroll event arrives.
  const onWheel = (ev: ReactWheelEvent) => {
    const el = listRef.current;
    userScrolling();
    ownSmooth.current = false;
    if (!el || ev.deltaY >= 0 || el.scrollHeight <= el.clientHeight) return;
    stick.current = false;
    setShowBottom(true);
  };

  const onPointerDown = () => {
    pointerHeld.current = true;
  };

  // A key that scrolls a focused list upwards reads back like the wheel; keys typed into a field
  // inside the list (a card's reply box) scroll nothing.
  const onKeyDown = (ev: ReactKeyboardEvent) => {
    const el = listRef.current;
    const t = ev.target as HTMLElement;
    if (!el || t.closest("input, textarea, select, [contenteditable]") || ev.altKey || ev.ctrlKey || ev.metaKey) return;
    const up = ev.key === "ArrowUp" || ev.key === "PageUp" || ev.key === "Home" || (ev.key === " " && ev.shiftKey);
    if (!up || el.scrollHeight <= el.clientHeight) return;
    userScrolling();
    ownSmooth.current = false;
    stick.current = false;
    setShowBottom(true);
  };

  // A session newly in view starts at its bottom, reached at once: a smooth scroll down a long list
  // sends scroll events from near its top, which would end the sticking, move the window up and
  // load older history the user never scrolled to. Until its first frame is shown it draws only
  // what fills the view; the bubbles past the view follow right after.
  const shownId = useRef<string | null>(null);
  const opening = shownId.current !== entry.id;
  const [openedId, setOpenedId] = useState<string | null>(null);
  useLayoutEffect(() => {
    shownId.current = entry.id;
    stick.current = true;
    spacerOffset.current = 0;
    anchor.current = null;
    setShowBottom(false);
    const el = listRef.current;
    if (el) el.scrollTop = el.scrollHeight;
    const id = entry.id;
    const frame = typeof requestAnimationFrame === "function" ? requestAnimationFrame(() => setOpenedId(id)) : (setOpenedId(id), 0);
    return () => {
      if (typeof cancelAnimationFrame === "function") cancelAnimationFrame(frame);
    };
  }, [entry.id]);

  // The user's own send brings the list back to its bottom, wherever it was read, and sticks it
  // there, so the new message, its answer and any card the turn shows are in view.
  const sentSeen = useRef(sentToken);
  useLayoutEffect(() => {
    if (sentSeen.current === sentToken) return;
    sentSeen.current = sentToken;
    stick.current = true;
    ownSmooth.current = false;
    spacerOffset.current = 0;
    anchor.current = null;
    setShowBottom(false);
    const el = listRef.current;
    if (!el) return;
    el.scrollTop = el.scrollHeight;
    placed(el);
  }, [sentToken]);

  // After every drawing, before it is shown: the drawn bubbles' heights are measured, and the list
  // keeps its place. At the bottom it stays there, at once while a session opens or when bubbles
  // above the newest one changed height (the newest one growing scrolls as before); elsewhere the
  // first bubble in view stays where it was. Without a laid-out list, older messages added above
  // keep the reading position by the added height.
  const messagesDrawn = useRef(entry.messages.length);
  const drawnMessages = useRef<ChatMessage[]>([]);
  useLayoutEffect(() => {
    const el = listRef.current;
    if (!el) return;
    const box = el.getBoundingClientRect();
    const laidOut = box.height > 0;
    let changed = false;
    let changedAbove = false;
    let at: HTMLElement | null = null;
    const mine = anchor.current;
    const keys = heightKeysOf(entry.messages);
    if (laidOut) {
      if (Math.abs(el.clientWidth - drawnWidth) >= 1) {
        // Another width wraps every text anew: what was measured at the old one is no guide.
        changedAbove = drawnHeights.size > 0;
        drawnHeights.clear();
        drawnWidth = el.clientWidth;
      }
      const byId = new Map(drawnMessages.current.map((m) => [m.id, m]));
      const newest = entry.messages.at(-1)?.id;
      let first: Element | null = null;
      for (const b of el.querySelectorAll<HTMLElement>(":scope > .message")) {
        const m = b.dataset.messageId ? byId.get(b.dataset.messageId) : undefined;
        if (!m) continue;
        first ??= b;
        if (mine && m.id === mine.id) at = b;
        const r = b.getBoundingClientRect();
        if (r.height <= 0) continue;
        if (keepHeight(keys.get(m) ?? contentKey(m), r.height + (parseFloat(getComputedStyle(b).marginBottom) || 0))) {
          changed = true;
          if (m.id !== newest) changedAbove = true;
        }
      }
      const start = first?.previousElementSibling?.hasAttribute("data-list-spacer") ? first.previousElementSibling : first;
      if (start) leadPx.current = start.getBoundingClientRect().top - box.top + el.scrollTop;
    }
    // A scroll made here is the list's own, not the user's: its scroll event is read from there.
    leftByHand(el);
    if (stick.current) {
      if (laidOut && (changedAbove || openedId !== entry.id)) {
        el.scrollTop = el.scrollHeight;
        placed(el);
      }
    } else if (at && mine) {
      const shift = at.getBoundingClientRect().top - box.top + el.scrollTop - mine.contentTop;
      const spacer = topSpacerRef.current;
      const spacerPx = spacer ? parseFloat(spacer.style.height) || 0 : 0;
      if (Math.abs(shift) < 0.5) {
        // In place already: the scroll position is left alone.
      } else if (spacer && performance.now() < scrollingUntil.current && spacerPx - shift >= 0) {
        spacerOffset.current -= shift;
        spacer.style.height = `${spacerPx - shift}px`;
      } else {
        el.scrollTop += shift;
        placed(el);
      }
    } else if (pendingCorrection.current !== null && entry.messages.length !== messagesDrawn.current) {
      // Older messages went in above: keep the reading position by the added height.
      const added = el.scrollHeight - pendingCorrection.current;
      if (added > 0) el.scrollTop += added;
    }
    if (entry.messages.length !== messagesDrawn.current) pendingCorrection.current = null;
    messagesDrawn.current = entry.messages.length;
    if (laidOut && !stick.current) anchor.current = findAnchor();
    // The newest message alone growing (an answer streaming in) needs no drawing of its own: it is
    // at the end, and the next change of the list reads its height.
    if (changedAbove || (changed && !stick.current)) setHeightsVersion((v) => v + 1);
  });

  // A huge answer draws itself in steps after its render: a list that sat at its bottom stays there
  // as it grows.
  const grew = useRef<() => void>(() => {});
  grew.current = () => {
    const el = listRef.current;
    if (!el || !stick.current || leftByHand(el)) return;
    // A smooth scroll of the list's own still under way (the turn's end) would end at the bottom
    // it aimed at before the growth: this one replaces it.
    ownSmooth.current = false;
    if (typeof el.scrollTo === "function") el.scrollTo({ top: el.scrollHeight, behavior: "instant" });
    else el.scrollTop = el.scrollHeight;
    placed(el);
  };
  useEffect(() => {
    const el = listRef.current;
    if (!el) return;
    const onGrew = () => grew.current();
    el.addEventListener(MARKDOWN_GREW, onGrew);
    return () => el.removeEventListener(MARKDOWN_GREW, onGrew);
  }, [listRef]);

  // A resized window keeps a list that sat at its bottom there, so the newest message stays in
  // view; no render follows a resize by itself.
  useEffect(() => {
    const el = listRef.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => {
      if (!stick.current || el.clientHeight === 0 || leftByHand(el)) return;
      el.scrollTop = el.scrollHeight;
      if (seen.current.height === el.clientHeight) return;
      seen.current = { ...seen.current, height: el.clientHeight };
      setSeenVersion((v) => v + 1);
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  useEffect(() => {
    const el = listRef.current;
    if (!el || !visible || !stick.current || leftByHand(el)) return;
    const behavior = running ? "auto" : "smooth";
    if (behavior === "smooth" && el.scrollHeight - el.scrollTop - el.clientHeight > 1) ownSmooth.current = true;
    if (typeof el.scrollTo === "function") el.scrollTo({ top: el.scrollHeight, behavior });
    else el.scrollTop = el.scrollHeight;
    placed(el);
  });

  const messages = entry.messages;
  const windowed = messages.length > WINDOW_RENDER_FROM;
  // The messages' tops in the list as drawn or estimated, read again when the list or a height changes.
  const tops = useMemo(() => {
    if (!windowed) return null;
    const keys = heightKeysOf(messages);
    return measuredTops(messages, drawnHeights, (m) => keys.get(m) ?? contentKey(m), (m) => m.role, ESTIMATED_MESSAGE_PX);
  },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [messages, windowed, heightsVersion],
  );
  let windowStart = 0;
  let windowEnd = messages.length;
  if (tops) {
    // At the bottom the window reaches up from the newest message (a session just opened draws only
    // the view's height of it until its first frame is shown); elsewhere it is around the view, which
    // starts where the first bubble in view was, or by the scroll position.
    const bottomUp = stick.current || opening;
    const firstShown = !bottomUp && anchor.current ? messages.findIndex((m) => m.id === anchor.current!.id) : -1;
    const viewTop = firstShown >= 0 ? tops[firstShown] - anchor.current!.viewTop : seen.current.scrollTop - leadPx.current - spacerOffset.current;
    const above = bottomUp ? (opening || openedId !== entry.id ? 0 : WINDOW_OVERSCAN_PX) : null;
    const range = windowByPx(tops, viewTop, seen.current.height, WINDOW_OVERSCAN_PX, above);
    windowStart = range.start;
    windowEnd = range.end;
  }
  const shown = windowed ? messages.slice(windowStart, windowEnd) : messages;
  drawnMessages.current = shown;
  const topSpacer = tops ? Math.max(0, tops[windowStart] + spacerOffset.current) : 0;
  const bottomSpacer = tops ? tops[messages.length] - tops[windowEnd] : 0;
  const toBottom = () => {
    const el = listRef.current;
    stick.current = true;
    setShowBottom(false);
    if (el) el.scrollTop = el.scrollHeight;
  };

  return { listRef, topSpacerRef, onScroll, onWheel, onPointerDown, onKeyDown, showBottom, toBottom, shown, windowed, topSpacer, bottomSpacer };
}
