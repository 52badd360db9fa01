// Windowing of long lists: which items of a list are drawn, given how far the list has scrolled and
// how tall its visible part is. Items outside the range are stood in for by two spacers of
// `start * itemPx` and `(total - end) * itemPx`, so the scroll height stays that of the whole list.

export interface WindowRange {
  /** The first drawn item. */
  start: number;
  /** One past the last drawn item. */
  end: number;
  /** How many items fill the visible part. */
  perView: number;
}

/**
 * The items to draw of `total` items of about `itemPx` each, when the list's visible part starts
 * `offsetPx` into the list and is `viewportPx` tall; `overscan` items more on either side keep a
 * short scroll from showing a gap before the next render.
 */
export function windowRange(total: number, offsetPx: number, viewportPx: number, itemPx: number, overscan: number): WindowRange {
  const px = itemPx > 0 ? itemPx : 1;
  const first = Math.max(0, Math.floor(Math.max(0, offsetPx) / px));
  const perView = Math.ceil(Math.max(0, viewportPx) / px);
  const start = Math.min(Math.max(0, first - overscan), total);
  const end = Math.max(start, Math.min(total, first + perView + overscan));
  return { start, end, perView };
}

// Windowing by measured heights: items of different heights, each counted at its drawn height once
// it was drawn and, before that, at the mean drawn height of its kind.

/**
 * The tops of `items` laid one after another (entry `i` is the top of item `i`, the last entry the
 * height of all): an item's height is `measured` under its key, or the mean measured height of the
 * items of its kind in this list, or `fallbackPx` when none of its kind was measured.
 */
export function measuredTops<T>(
  items: readonly T[],
  measured: ReadonlyMap<string, number>,
  keyOf: (item: T) => string,
  kindOf: (item: T) => string,
  fallbackPx: number,
): Float64Array {
  const known = new Array<number | undefined>(items.length);
  const sums = new Map<string, { px: number; n: number }>();
  items.forEach((item, i) => {
    const px = measured.get(keyOf(item));
    known[i] = px;
    if (px === undefined) return;
    const kind = kindOf(item);
    const s = sums.get(kind);
    if (s) {
      s.px += px;
      s.n++;
    } else sums.set(kind, { px, n: 1 });
  });
  const tops = new Float64Array(items.length + 1);
  items.forEach((item, i) => {
    let px = known[i];
    if (px === undefined) {
      const s = sums.get(kindOf(item));
      px = s ? s.px / s.n : fallbackPx;
    }
    tops[i + 1] = tops[i] + px;
  });
  return tops;
}

/**
 * The items to draw, given their `tops` (from `measuredTops`), when the visible part starts
 * `viewTopPx` into them and is `viewportPx` tall: every item that reaches into the visible part
 * widened by `overscanPx` on either side. With `fromBottomOverscanPx` set, the list sits at its
 * end: the window is the last items that fill the visible part and that much more above it.
 */
export function windowByPx(tops: Float64Array, viewTopPx: number, viewportPx: number, overscanPx: number, fromBottomOverscanPx: number | null): { start: number; end: number } {
  const total = tops.length - 1;
  if (total <= 0) return { start: 0, end: 0 };
  const height = tops[total];
  if (fromBottomOverscanPx !== null) {
    const reach = Math.max(0, viewportPx) + Math.max(0, fromBottomOverscanPx);
    let start = total - 1;
    while (start > 0 && height - tops[start] < reach) start--;
    return { start, end: total };
  }
  // The first item whose bottom is below the window's top, and one past the last whose top is
  // above the window's bottom.
  const from = viewTopPx - overscanPx;
  const to = viewTopPx + Math.max(0, viewportPx) + overscanPx;
  let lo = 0;
  let hi = total - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (tops[mid + 1] > from) hi = mid;
    else lo = mid + 1;
  }
  const start = lo;
  let end = start + 1;
  lo = start + 1;
  hi = total;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (tops[mid] < to) lo = mid + 1;
    else hi = mid;
  }
  end = Math.max(end, lo);
  return { start, end };
}
