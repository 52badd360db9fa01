// The built-in welcome texts' HTML (welcome_html.ts) is what the Markdown renderer makes of them:
// the module is written from the renderer's own output, and this test fails as soon as a welcome
// text, the parser's rules or the sanitiser's settings change without it (`npx vitest run -u
// src/chat/welcome_html.test.ts` writes it anew).
import { describe, expect, it } from "vitest";
import { renderMarkdown, sanitizedHtml } from "./markdown";
import { DEFAULT_CHARACTER_NAME, PERSONA_PRESETS, welcomeContent } from "./persona";
import { WELCOME_HTML, builtInWelcomeTexts } from "./welcome_html";

function moduleSource(): string {
  const rows = builtInWelcomeTexts().map((text) => `  [${JSON.stringify(text)}, ${JSON.stringify(sanitizedHtml(text))}],`);
  return [
      "// The HTML of the built-in welcome texts (each preset with the default name, with and without a",
      "// custom persona), by their text, so that the first view of a new task shows its welcome without",
      "// parsing and sanitising it first. Written by welcome_html.test.ts from the Markdown renderer.",
      'import { DEFAULT_CHARACTER_NAME, PERSONA_PRESETS, welcomeContent } from "./persona";',
      "",
      "/** The welcome texts whose HTML is kept here. */",
      "export function builtInWelcomeTexts(): string[] {",
      "  return PERSONA_PRESETS.flatMap((preset) =>",
      '    ["", "custom"].map((prompt) => welcomeContent({ preset, prompt, name: DEFAULT_CHARACTER_NAME })),',
      "  );",
      "}",
      "",
      "export const WELCOME_HTML: ReadonlyMap<string, string> = new Map([",
      ...rows,
      "]);",
    "",
  ].join("\n");
}

describe("built-in welcome HTML", () => {
  it("is the renderer's output for every built-in welcome text", async () => {
    await expect(moduleSource()).toMatchFileSnapshot("./welcome_html.ts");
  });

  it("covers every preset with and without a custom persona, and the render returns it", () => {
    for (const preset of PERSONA_PRESETS) {
      for (const prompt of ["", "x"]) {
        const text = welcomeContent({ preset, prompt, name: DEFAULT_CHARACTER_NAME });
        expect(WELCOME_HTML.get(text), preset).toBe(sanitizedHtml(text));
        expect(renderMarkdown(text)).toBe(sanitizedHtml(text));
      }
    }
  });

  it("does not hold a text with another name or the character's own welcome", () => {
    expect(WELCOME_HTML.has(welcomeContent({ preset: PERSONA_PRESETS[0], prompt: "", name: "小橘" }))).toBe(false);
    expect(WELCOME_HTML.has(welcomeContent({ preset: PERSONA_PRESETS[0], prompt: "", name: DEFAULT_CHARACTER_NAME, welcome: "你好" }))).toBe(false);
  });
});
