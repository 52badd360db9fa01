// The two-pane workspace of "/" and "/settings". Each pane is created the first time it is shown and
// then only hidden, so a running chat turn, its subscriptions and its Python runner carry on while
// the settings are open.
// The chat view is what a start shows, so it comes with the page's first scripts: fetched and parsed
// beside the framework and drawn in the first render, rather than fetched after the first render
// and drawn in a second one. The settings are loaded when first opened.
import { lazy, Suspense, useState } from "react";
import { useLocation } from "react-router-dom";
import ChatView from "../chat/ChatView";
import { Sidebar } from "../sidebar/Sidebar";
import { Loading } from "../shared/Loading";

const SettingsView = lazy(() => import("../settings/SettingsView"));

export function isSettingsPath(pathname: string): boolean {
  return pathname.replace(/\/+$/, "") === "/settings";
}

export function Workspace() {
  const { pathname } = useLocation();
  const settingsShown = isSettingsPath(pathname);
  const [chatCreated, setChatCreated] = useState(!settingsShown);
  const [settingsCreated, setSettingsCreated] = useState(settingsShown);
  if (!settingsShown && !chatCreated) setChatCreated(true);
  if (settingsShown && !settingsCreated) setSettingsCreated(true);

  return (
    <div className="workspace-layout">
      <Sidebar hidden={settingsShown} />
      <main className="workspace">
        {chatCreated && (
          <section className={settingsShown ? "workspace-pane is-hidden" : "workspace-pane"} data-pane="chat">
            <ChatView visible={!settingsShown} />
          </section>
        )}
        {settingsCreated && (
          <section className={settingsShown ? "workspace-pane" : "workspace-pane is-hidden"} data-pane="settings">
            <Suspense fallback={<Loading />}>
              <SettingsView />
            </Suspense>
          </section>
        )}
      </main>
    </div>
  );
}
