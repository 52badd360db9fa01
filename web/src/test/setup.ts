import { cleanup, configure } from "@testing-library/react";
import { afterEach } from "vitest";

afterEach(() => {
  cleanup();
  delete window.__VEXALO_IPC__;
  localStorage.clear();
  sessionStorage.clear();
  document.body.className = "";
});

// Lazily loaded views are compiled on first use; on a loaded machine that takes more than the
// default second of the async queries.
configure({ asyncUtilTimeout: 5000 });
