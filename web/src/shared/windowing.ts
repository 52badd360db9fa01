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
