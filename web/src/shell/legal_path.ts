// Which addresses are the legal-text view: "/legal", with or without a trailing "/" and in any
// letter case (the router matches route paths case-insensitively). "/legal/privacy" is not the view;
// it goes to the chat like any other unknown address. The router's route is this segment; the page's
// first script (public/early.js), a classic script that cannot import it, keeps its own copy of the
// test, and early_script.test.ts holds the two to this rule.
export const LEGAL_SEGMENT = "legal";

export function isLegalPath(pathname: string): boolean {
  return new RegExp(`^/${LEGAL_SEGMENT}/?$`, "i").test(pathname);
}
