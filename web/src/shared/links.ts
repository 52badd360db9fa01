// External links leave the page: inside the desktop shell through the back end's link command
// (the window itself never navigates away), in a browser as an ordinary new tab.
import type { MouseEvent as ReactMouseEvent } from "react";
import { openExternalUrlCmd, openOfficialWebsiteCmd } from "../bridge/api";
import { isDesktop, type ApiResponse } from "../bridge/ipc";

export const OPEN_LINK_FAILED = "打开链接失败，请稍后重试";
export const OFFICIAL_WEBSITE_URL = "https://vexalo.app";

export async function openExternalUrl(url: string): Promise<ApiResponse<null>> {
  const r = await openExternalUrlCmd(url);
  if (r.ok) return r;
  return { ok: false, data: null, error: r.error || OPEN_LINK_FAILED };
}

/**
 * Click handler for an external link. Inside the shell the click is taken over and the address is
 * sent to the back end; `onResult` hears the outcome. In a browser the link is left to open itself.
 */
export function interceptExternalLink(
  event: ReactMouseEvent<HTMLAnchorElement> | MouseEvent,
  url: string,
  onResult?: (r: ApiResponse<null>) => void,
): void {
  if (!isDesktop()) return;
  event.preventDefault();
  void openExternalUrl(url).then((r) => onResult?.(r));
}

/** Click handler for the product's web address in the sidebar header. */
export function interceptOfficialWebsite(event: ReactMouseEvent<HTMLAnchorElement>): void {
  if (!isDesktop()) return;
  event.preventDefault();
  void openOfficialWebsiteCmd();
}
