// The page's imports run one way, like src/'s includes: every folder of web/src/ has one rank in
// the table of web/src/README.md, and a file imports only from its own folder and from folders of a
// lower rank — never sideways, never up. The files at the root (main.tsx) sit above every folder.
// Tests and the test rig (test/) may reach any folder and are not ranked.
import { describe, expect, it } from "vitest";

const sources = import.meta.glob(["./**/*.ts", "./**/*.tsx", "!./**/*.test.ts", "!./**/*.test.tsx", "!./test/**"], {
  query: "?raw",
  import: "default",
  eager: true,
}) as Record<string, string>;
const readme = Object.values(import.meta.glob("./README.md", { query: "?raw", import: "default", eager: true }))[0] as string;

/** "folder → rank" from the rows "| N | `folder`, `folder` |"; a folder named twice is a problem. */
function readRanks(table: string, problems: string[]): Map<string, number> {
  const ranks = new Map<string, number>();
  for (const row of table.split("\n")) {
    const m = /^\|\s*(\d+)\s*\|(.*)\|\s*$/.exec(row);
    if (!m) continue;
    for (const [, name] of m[2].matchAll(/`([^`]+)`/g)) {
      if (ranks.has(name)) problems.push(`named twice in the layer table: ${name}`);
      else ranks.set(name, Number(m[1]));
    }
  }
  return ranks;
}

/** `spec` as seen from the file `from` (both relative to web/src/), or null when it leaves the tree. */
function resolveImport(from: string, spec: string): string | null {
  const parts = from.split("/").slice(0, -1);
  for (const part of spec.split("/")) {
    if (part === "..") {
      if (parts.length === 0) return null;
      parts.pop();
    } else if (part !== ".") parts.push(part);
  }
  return parts.join("/");
}

const folderOf = (path: string) => (path.includes("/") ? path.slice(0, path.indexOf("/")) : null);
const IMPORT = /(?:\bfrom|\bimport(?:\s*\()?)\s*["'](\.\.?\/[^"']+)["']/g;

/** Every import of `files` (path under web/src/ → text) that goes against the table, and every unranked folder. */
function layeringProblems(table: string, files: Record<string, string>): string[] {
  const problems: string[] = [];
  const ranks = readRanks(table, problems);
  const folders = new Set(Object.keys(files).map(folderOf).filter((f): f is string => f !== null));
  for (const folder of [...folders].sort()) if (!ranks.has(folder)) problems.push(`no rank in the layer table: ${folder}/`);
  for (const name of ranks.keys()) if (!folders.has(name)) problems.push(`ranked but not a folder: ${name}`);
  for (const [file, text] of Object.entries(files)) {
    const from = folderOf(file);
    if (from === null || !ranks.has(from)) continue; // the root sits above all; unranked ones are reported above
    for (const [, spec] of text.matchAll(IMPORT)) {
      const target = resolveImport(file, spec);
      if (target === null) continue; // outside web/src/ (public/, the scripts)
      const to = folderOf(target);
      if (to === from) continue;
      if (to === null) {
        problems.push(`${file}: imports ${target} from the root, which sits above every folder`);
        continue;
      }
      const rank = ranks.get(to);
      if (rank === undefined) continue; // the test rig, or a folder reported above
      const own = ranks.get(from)!;
      if (rank >= own)
        problems.push(`${file}: imports ${to}/ (rank ${rank}) from ${from}/ (rank ${own}), ${rank === own ? "sideways" : "upward"}`);
    }
  }
  return problems;
}

/** The sources keyed by their path under web/src/ ("chat/ChatView.tsx"). */
const tree = Object.fromEntries(Object.entries(sources).map(([path, text]) => [path.replace(/^\.\//, ""), text]));

describe("the page's layer table", () => {
  it("holds for every import of the page", () => {
    expect(Object.keys(tree).length).toBeGreaterThan(50);
    expect(layeringProblems(readme, tree)).toEqual([]);
  });

  const table = ["| rank | folders |", "|---|---|", "| 2 | `views` |", "| 1 | `shared`, `python` |", "| 0 | `bridge` |"].join("\n");
  const clean: Record<string, string> = {
    "main.tsx": `import { App } from "./views/App";\nimport "./views/app.css";`,
    "views/App.tsx": `import { Loading } from "./Loading";\nimport { copy } from "../shared/copy";\nconst lazyView = lazy(() => import("../python/run"));`,
    "views/Loading.tsx": `export const Loading = () => null;`,
    "shared/copy.ts": `import { invoke } from "../bridge/ipc";\nimport early from "../../public/early.js?raw";`,
    "python/run.ts": `export * from "../bridge/ipc";`,
    "bridge/ipc.ts": `import { vi } from "vitest";`,
  };

  it("accepts a tree whose imports only go down", () => {
    expect(layeringProblems(table, clean)).toEqual([]);
  });

  it.each([
    ["an upward import", "bridge/ipc.ts", `import { copy } from "../shared/copy";`, "bridge/ipc.ts: imports shared/ (rank 1) from bridge/ (rank 0), upward"],
    ["a sideways import", "shared/copy.ts", `import { run } from '../python/run';`, "shared/copy.ts: imports python/ (rank 1) from shared/ (rank 1), sideways"],
    ["a re-export from above", "python/run.ts", `export { App } from "../views/App";`, "python/run.ts: imports views/ (rank 2) from python/ (rank 1), upward"],
    ["a lazy import from above", "bridge/ipc.ts", `const m = await import("../views/App");`, "bridge/ipc.ts: imports views/ (rank 2) from bridge/ (rank 0), upward"],
    ["an import of a root file", "shared/copy.ts", `import { main } from "../main";`, "shared/copy.ts: imports main from the root, which sits above every folder"],
    ["a folder without a rank", "extra/thing.ts", `export const x = 1;`, "no rank in the layer table: extra/"],
  ])("refuses %s", (_what, file, text, problem) => {
    expect(layeringProblems(table, { ...clean, [file]: text })).toEqual([problem]);
  });

  it("refuses a folder named twice and a ranked name that is no folder", () => {
    expect(layeringProblems(`${table}\n| 3 | \`bridge\`, \`gone\` |`, clean)).toEqual([
      "named twice in the layer table: bridge",
      "ranked but not a folder: gone",
    ]);
  });
});

describe("the road to the back end", () => {
  it("only api.ts modules (and the bridge itself) import invoke", () => {
    expect(Object.keys(sources).length).toBeGreaterThan(50);
    const offenders = Object.entries(sources)
      .filter(([path]) => !path.endsWith("/api.ts") && !path.endsWith("/bridge/ipc.ts"))
      .filter(([, text]) => /import\s*\{[^}]*\binvoke\b[^}]*\}\s*from\s*"[^"]*ipc"/.test(text))
      .map(([path]) => path);
    expect(offenders).toEqual([]);
  });
});
