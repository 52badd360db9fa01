import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./shell/shell.css";

function App() {
  return <div className="app-root">维萨洛工作台</div>;
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
