// Every view folder reaches the back end through its own api.ts: a component that imports
// `invoke` directly bypasses the typed answers and the checks made there.
import { describe, expect, it } from "vitest";

const sources = import.meta.glob(["../**/*.ts", "../**/*.tsx", "!../**/*.test.ts", "!../**/*.test.tsx", "!../test/**"], {
  query: "?raw",
  import: "default",
  eager: true,
}) as Record<string, string>;

describe("the road to the back end", () => {
  it("only api.ts modules (and the bridge itself) import invoke", () => {
    expect(Object.keys(sources).length).toBeGreaterThan(50);
    const offenders = Object.entries(sources)
      .filter(([path]) => !path.endsWith("/api.ts") && !path.endsWith("/shell/ipc.ts"))
      .filter(([, text]) => /import\s*\{[^}]*\binvoke\b[^}]*\}\s*from\s*"[^"]*ipc"/.test(text))
      .map(([path]) => path);
    expect(offenders).toEqual([]);
  });
});
