// What the root forms may send.

/** Null when the typed folder may be sent; otherwise the notice. Relative paths are refused: the
 * back end would have no folder of the user's to resolve them against. */
export function rootPathProblem(text: string): string | null {
  const p = text.trim();
  if (!p) return "请输入目录路径";
  if (p !== "~" && !p.startsWith("~/") && !p.startsWith("/")) return "请填写绝对路径（以 / 或 ~/ 开头）";
  return null;
}
