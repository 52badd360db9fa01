// The network tab: the one outbound proxy with a switch per use, edited in the shared configuration
// copy (which saves itself), and the proxy connectivity check.
import { useState } from "react";
import { checkProxyConnectivity, type CheckResult } from "./api";
import { NETWORK_PROXY_DEFAULTS, type NetworkProxyConfig } from "../global_config";
import { useConfigState, useSettingsStore, useShared } from "../store";
import { Field, Switch } from "../ui";

export const PROXY_USES = [
  { key: "use_for_llm_chat", scope: "llm_chat", label: "模型对话", hint: "聊天页与代理工作模式里的模型请求走代理。" },
  { key: "use_for_provider_test", scope: "provider_test", label: "模型连通性测试", hint: "设置页里的供应商测试与角色测试走代理。" },
  { key: "use_for_tts", scope: "tts", label: "TTS 语音播报", hint: "语音合成（HTTP）请求走代理。" },
  { key: "use_for_asr", scope: "asr", label: "ASR 连通探测", hint: "语音识别设置里的 endpoint 探测走代理。" },
  { key: "use_for_remote_relay", scope: "remote_relay", label: "远程接入", hint: "飞书 / 钉钉远程接入里的 HTTP 请求走代理。" },
] as const;


/** The `req` of the check: the scope, and the trimmed target only when there is one. */
export function proxyCheckRequest(scope: string, target: string): { scope: string; target_url?: string } {
  const t = target.trim();
  return t ? { scope, target_url: t } : { scope };
}

export default function NetworkSection() {
  const store = useSettingsStore();
  useShared("config");
  const { config } = useConfigState();
  const proxy = config?.network_proxy ?? NETWORK_PROXY_DEFAULTS;
  const [scope, setScope] = useState<string>("llm_chat");
  const [target, setTarget] = useState("");
  const [running, setRunning] = useState(false);
  const [result, setResult] = useState<CheckResult | null>(null);

  const set = <K extends keyof NetworkProxyConfig>(key: K, value: NetworkProxyConfig[K]) =>
    store.updateConfig((c) => ({ ...c, network_proxy: { ...c.network_proxy, [key]: value } }));

  const check = async () => {
    setResult(null);
    const req = proxyCheckRequest(scope, target);
    setRunning(true);
    const r = await checkProxyConnectivity(req);
    setRunning(false);
    if (r.ok && r.data) {
      setResult(r.data);
      return;
    }
    const text = r.error || "代理连通性自检失败";
    setResult({ success: false, scope: req.scope, target_url: req.target_url ?? "", status_code: null, latency_ms: null, used_fallback_target: false, message: text, error_detail: text });
  };

  return (
    <div className="network-section">
      <h2 className="section-title">网络</h2>
      <p className="section-description">配置代理网络和按功能生效范围，方便在内网环境中稳定访问模型及相关接口。</p>
      <div className="settings-card">
        <Field label="启用代理网络" hint="关闭后会直连，不使用这里的代理配置。">
          <Switch label="启用代理网络" checked={proxy.enabled} disabled={!config} onChange={(v) => set("enabled", v)} />
        </Field>
        <Field label="代理地址（HTTP/HTTPS）" htmlFor="proxy-url" hint={
          <>
            仅支持 <code>http://</code> 或 <code>https://</code>。启用代理网络后该项不能为空。
          </>
        }>
          <input id="proxy-url" placeholder="http://127.0.0.1:7890" value={proxy.proxy_url} disabled={!config} onChange={(e) => set("proxy_url", e.target.value)} />
        </Field>
        <Field label="NO_PROXY（可选）" htmlFor="proxy-no-proxy" hint="使用逗号分隔域名或主机，命中后将跳过代理直连。">
          <input id="proxy-no-proxy" placeholder="localhost,127.0.0.1,.internal.example.com" value={proxy.no_proxy} disabled={!config} onChange={(e) => set("no_proxy", e.target.value)} />
        </Field>
        {PROXY_USES.map((u) => (
          <Field key={u.key} label={u.label} hint={u.hint}>
            <Switch label={u.label} checked={proxy[u.key]} disabled={!config} onChange={(v) => set(u.key, v)} />
          </Field>
        ))}
      </div>
      <div className="settings-card">
        <h3>代理连通性自检</h3>
        <p className="settings-field-hint">留空目标地址会按当前自检范围自动选择目标；状态码 4xx 通常表示链路可达但接口需要鉴权或特定路径。</p>
        <div className="inline-form">
          <select aria-label="自检范围" value={scope} onChange={(e) => setScope(e.target.value)}>
            {PROXY_USES.map((u) => (
              <option key={u.scope} value={u.scope}>
                {u.label}
              </option>
            ))}
          </select>
          <input aria-label="目标地址" placeholder="https://api.openai.com/v1/models" value={target} onChange={(e) => setTarget(e.target.value)} />
          <button type="button" className="btn" disabled={running} onClick={() => void check()}>
            {running ? "检测中..." : "代理连通性自检"}
          </button>
        </div>
        {result ? (
          <div className={result.success ? "test-result is-success" : "test-result is-warning"} data-testid="proxy-check-result">
            <div className="test-result-message">
              <span className="test-result-mark">{result.success ? "✓" : "!"}</span> {result.message}
            </div>
            <div className="test-result-line">目标地址：{result.target_url || "（未指定）"}</div>
            {result.status_code !== null && result.status_code !== undefined ? <div className="test-result-line">HTTP 状态：{result.status_code}</div> : null}
            {result.latency_ms !== null && result.latency_ms !== undefined ? <div className="test-result-line">往返耗时：{result.latency_ms} ms</div> : null}
            {result.used_fallback_target ? <div className="test-result-line">已使用默认目标地址（未检测到可用的当前作用域地址）。</div> : null}
            {result.error_detail ? <div className="test-result-line">错误详情：{result.error_detail}</div> : null}
          </div>
        ) : null}
      </div>
    </div>
  );
}
