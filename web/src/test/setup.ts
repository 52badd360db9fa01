import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";

afterEach(() => {
  cleanup();
  delete window.__VEXALO_IPC__;
  localStorage.clear();
  sessionStorage.clear();
  document.body.className = "";
});
