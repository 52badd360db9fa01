// Routes of the page. "/" and "/settings" share the workspace layout (kept mounted across the two);
// a few short paths lead into the settings; anything else goes to the chat.
import { lazy, Suspense, useEffect } from "react";
import { BrowserRouter, MemoryRouter, Navigate, Route, Routes } from "react-router-dom";
import { ContextMenuHost } from "./ContextMenu";
import { DialogHost } from "./dialogs";
import { notifyReady } from "../bridge/ipc";
import { LEGAL_SEGMENT } from "./legal_path";
import { Loading } from "../shared/Loading";
import { Workspace } from "./Workspace";

const LegalView = lazy(() => import("../legal/LegalView"));

export function AppRoutes() {
  return (
    <Routes>
      <Route element={<Workspace />}>
        <Route index element={null} />
        <Route path="settings" element={null} />
      </Route>
      <Route
        path={LEGAL_SEGMENT}
        element={
          <Suspense fallback={<Loading />}>
            <LegalView />
          </Suspense>
        }
      />
      <Route path="remote" element={<Navigate to="/settings?tab=remote" replace />} />
      <Route path="plugins" element={<Navigate to="/settings?tab=plugins" replace />} />
      <Route path="tasks" element={<Navigate to="/settings?tab=tasks" replace />} />
      <Route path="*" element={<Navigate to="/" replace />} />
    </Routes>
  );
}

function PageChrome({ children }: { children: React.ReactNode }) {
  useEffect(() => {
    // Listeners of the first views are registered in their own effects, which ran before this one.
    notifyReady();
  }, []);
  return (
    <>
      {children}
      <ContextMenuHost />
      <DialogHost />
    </>
  );
}

export function App() {
  return (
    <BrowserRouter>
      <PageChrome>
        <AppRoutes />
      </PageChrome>
    </BrowserRouter>
  );
}

/** The application at a fixed starting address, for tests; `children` render inside the router. */
export function AppAt({ path, children }: { path: string; children?: React.ReactNode }) {
  return (
    <MemoryRouter initialEntries={[path]}>
      <PageChrome>
        <AppRoutes />
        {children}
      </PageChrome>
    </MemoryRouter>
  );
}
