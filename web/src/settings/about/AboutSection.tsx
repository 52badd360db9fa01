// The about tab: version, runtime, platform and the legal texts.
import { Link } from "react-router-dom";
import { OFFICIAL_WEBSITE_URL } from "../../shared/links";

export const APP_VERSION = "0.1.4";

/** The platform named from the browser's platform text. */
export function platformName(platform: string | undefined): string {
  const p = (platform ?? "").toLowerCase();
  if (p.includes("mac")) return "macOS";
  if (p.includes("win")) return "Windows";
  if (p.includes("linux")) return "Linux";
  return platform || "未知";
}

export default function AboutSection() {
  const host = OFFICIAL_WEBSITE_URL.replace(/^https?:\/\//, "");
  const rows: [string, string][] = [
    ["版本", APP_VERSION],
    ["运行环境", "GTK3 + WebKitGTK · React"],
    ["平台", platformName(typeof navigator !== "undefined" ? navigator.platform : undefined)],
    ["配置目录", "~/.vexalo/settings"],
  ];
  return (
    <div className="settings-card about-section">
      <h2 className="section-title">关于 {host}</h2>
      <p className="section-description">本地优先的智能代理工作助手，聚焦日常办公场景</p>
      <dl className="info-rows">
        {rows.map(([label, value]) => (
          <div key={label} className="info-row">
            <dt>{label}</dt>
            <dd>{value}</dd>
          </div>
        ))}
      </dl>
      <h3>法律信息</h3>
      <div className="about-legal">
        <Link to="/legal?tab=privacy">隐私政策</Link>
        <Link to="/legal?tab=terms">服务协议</Link>
      </div>
    </div>
  );
}
