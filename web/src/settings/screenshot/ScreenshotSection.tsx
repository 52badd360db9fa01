// The screen-recording permission guide: the steps in the system settings and, on macOS, a button
// that opens the right privacy pane.
import { useState } from "react";
import { openScreenRecordingSettings } from "./api";
import { useNotify } from "../store";

export function isMacPlatform(): boolean {
  return typeof navigator !== "undefined" && /mac/i.test(navigator.platform || "");
}

export default function ScreenshotSection() {
  const notify = useNotify();
  const [opening, setOpening] = useState(false);
  const mac = isMacPlatform();

  const open = async () => {
    if (!isMacPlatform()) {
      notify("error", "当前系统不是 macOS，请手动前往系统权限设置。");
      return;
    }
    setOpening(true);
    const r = await openScreenRecordingSettings();
    setOpening(false);
    if (r.ok) notify("success", "已打开系统设置，请在“屏幕录制”里开启应用权限。");
    else notify("error", r.error || "打开系统设置失败，请手动前往“系统设置 > 隐私与安全性 > 屏幕录制”。");
  };

  return (
    <div className="settings-card screenshot-section">
      <h2 className="section-title">截图权限引导</h2>
      <p className="section-description">当截图工具提示权限不足时，请按下面步骤在系统设置中开启「屏幕录制」权限。</p>
      <ol className="screenshot-steps">
        <li>打开“系统设置 &gt; 隐私与安全性 &gt; 屏幕录制”。</li>
        <li>在列表中找到「维萨洛工作台」并打开开关。</li>
        <li>如果截图是从终端触发的，也请为所用的终端应用打开开关。</li>
      </ol>
      <div className="guide-reminder">
        <strong>开启权限后必须重启应用</strong>
        <p>系统只会在应用重新启动后应用新的屏幕录制权限：请完全退出维萨洛工作台，再重新打开。</p>
      </div>
      {mac ? (
        <button type="button" className="btn btn-primary" disabled={opening} onClick={() => void open()}>
          {opening ? "正在打开..." : "打开系统设置"}
        </button>
      ) : (
        <p className="settings-field-hint">此引导仅适用于 macOS。当前系统不是 macOS，请手动前往系统权限设置。</p>
      )}
    </div>
  );
}
