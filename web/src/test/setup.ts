import { cleanup, configure } from "@testing-library/react";
import { afterEach } from "vitest";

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
