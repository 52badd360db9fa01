import { cleanup, configure } from "@testing-library/react";
import { afterEach, beforeAll } from "vitest";

afterEach(() => {
  cleanup();
  delete window.__VEXALO_IPC__;
  delete window.__VEXALO_EARLY__;
  localStorage.clear();
  sessionStorage.clear();
  document.body.className = "";
});

// Lazily loaded views are compiled on first use; on a loaded machine that takes more than the
// default second of the async queries (a busy machine has been seen to need over 5 s).
configure({ asyncUtilTimeout: 15000 });

// The page loads the Markdown renderer on first need and the views wait for it; the tests of what is
// drawn start with it in, as every view after the first moments of a start does. A test file's own
// mocks apply: this runs after the file has registered them.
beforeAll(async () => (await import("../chat/markdown")).loadMarkdownRenderer());
