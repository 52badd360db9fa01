// The settings pane: the tab list in its groups and the selected tab, chosen by `tab` (or the older
// `section`) in the address.
import { ArrowLeft } from "lucide-react";
import { useNavigate, useSearchParams } from "react-router-dom";
import { paramsForTab, resolveSettingsTab, SETTINGS_GROUPS } from "./tabs";

export default function SettingsView() {
  const [params, setParams] = useSearchParams();
  const navigate = useNavigate();
  const active = resolveSettingsTab(params.get("tab") ?? params.get("section"));

  return (
    <div className="settings-view" data-tab={active.id}>
      <nav className="settings-nav">
        <button type="button" className="btn btn-ghost settings-back" onClick={() => navigate("/")}>
          <ArrowLeft size={16} />
          返回
        </button>
        {SETTINGS_GROUPS.map((group) => (
          <div className="settings-group" key={group.title}>
            <div className="settings-group-title">{group.title}</div>
            {group.tabs.map((t) => (
              <button
                key={t.id}
                type="button"
                className={t.id === active.id ? "settings-tab is-active" : "settings-tab"}
                aria-current={t.id === active.id ? "page" : undefined}
                onClick={() => setParams(paramsForTab(params, t))}
              >
                {t.label}
              </button>
            ))}
          </div>
        ))}
      </nav>
      <section className="settings-panel">
        <header className="settings-panel-header">
          <h1 className="settings-panel-title">{active.label}</h1>
          <p className="settings-panel-description">{active.description}</p>
        </header>
      </section>
    </div>
  );
}
