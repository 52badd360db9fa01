import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./shell/App";
import "./shell/shell.css";
import { requestCharactersEarly } from "./sidebar/api";

// Every route but the legal texts shows the sidebar, whose character rail loads the list first: ask
// for it now, so the back end answers while the first render runs.
if (!/^\/legal\/?$/.test(window.location.pathname)) requestCharactersEarly();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
