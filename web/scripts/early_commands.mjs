// Checks public/early.js, the page's first script, against the back end's command table. That
// script is copied into the build as it is (no type check reaches it), so a misspelt or removed
// command name would only show as a failed early request at run time; here it fails the page build.
// The known names are the rows of the generated `CommandTypes` (src/bridge/command_types.ts, which
// the build keeps equal to the back end's table). Every request in the script —
// a call of its helper `ask(…)` or of the bridge's `invoke(…)` — must name its command with a string
// literal, so that each name can be checked; the one exception is the helper handing its own
// parameter on (`function ask(name, …)` calling `invoke(name, …)`).
//
//   node scripts/early_commands.mjs     exits 1 with one line per problem
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const webDir = join(dirname(fileURLToPath(import.meta.url)), "..");

/** The row names of the generated `export interface CommandTypes { name: { … }; … }`. */
export function commandNamesOf(generatedText) {
  const start = generatedText.indexOf("export interface CommandTypes {");
  if (start < 0) return [];
  const body = generatedText.slice(start, generatedText.indexOf("\n}\n", start));
  return [...body.matchAll(/^ {2}"?([^\s":]+)"?: \{$/gm)].map((m) => m[1]);
}

// Comments may mention a call ("the rail's bridge.invoke(…)") without making one. A "//" right after
// a colon or a quote is part of a string (an address), not a comment.
function withoutComments(text) {
  return text.replace(/\/\*[\s\S]*?\*\//g, "").replace(/(^|[^:"'\\])\/\/.*$/gm, "$1");
}

/**
 * The problems of `scriptText` against `known`, one line each; empty when every command the script
 * sends is a known one.
 */
export function earlyCommandProblems(scriptText, known, file = "public/early.js") {
  const knownSet = new Set(known);
  const problems = [];
  const code = withoutComments(scriptText);
  const helperParam = /\bfunction\s+ask\s*\(\s*([A-Za-z_$][\w$]*)/.exec(code)?.[1];
  for (const m of code.matchAll(/(?<!\bfunction\s+)\b(invoke|ask)\s*\(\s*([^,)]*)/g)) {
    const arg = m[2].trim();
    if (m[1] === "invoke" && helperParam !== undefined && arg === helperParam) continue;
    const literal = /^(["'])((?:(?!\1)[^\\])*)\1$/.exec(arg);
    if (!literal) {
      problems.push(`${file}: ${m[1]}(${arg}, …) — name the command with a string literal, so that the build can check it`);
    } else if (!knownSet.has(literal[2])) {
      problems.push(`${file}: "${literal[2]}" is not a command the back end registers (see src/bridge/command_types.ts)`);
    }
  }
  return problems;
}

function main() {
  const generated = join(webDir, "src", "bridge", "command_types.ts");
  const script = join(webDir, "public", "early.js");
  const known = commandNamesOf(readFileSync(generated, "utf8"));
  if (known.length === 0) {
    console.error(`early_commands: ${generated} lists no command`);
    process.exit(1);
  }
  const problems = earlyCommandProblems(readFileSync(script, "utf8"), known);
  for (const p of problems) console.error(`early_commands: ${p}`);
  if (problems.length > 0) process.exit(1);
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) main();
