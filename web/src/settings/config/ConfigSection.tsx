// The general configuration tab: approval policy, budgets, persona, logging and the agent's extra
// abilities, all edits going into the shared page copy, which saves itself.
import { useEffect, useState } from "react";
import { useSearchParams } from "react-router-dom";
import { previewAllowedCommandMatch, type PreviewResult } from "./api";
import { APPROVAL_PRESETS, approvalFieldsOf, readApprovalPreset, type ApprovalPreset } from "../../shared/tables";
import { rulesFromText, type GlobalConfig } from "../global_config";
import { useConfigState, useNotify, useSettingsStore, useShared } from "../store";
import { Field } from "../ui";
import { NumberField, SAFE_MAX, U32_MAX, type NumberRule } from "../number_field";

export const CONFIG_GROUPS = [
  { id: "approval", label: "审批策略", count: 4 },
  { id: "runtime", label: "执行预算", count: 4 },
  { id: "persona", label: "人格设定", count: 4 },
  { id: "logging", label: "日志策略", count: 2 },
  { id: "agent_features", label: "智能增强", count: 5 },
] as const;

type GroupId = (typeof CONFIG_GROUPS)[number]["id"];

export function resolveConfigGroup(value: string | null): GroupId {
  return CONFIG_GROUPS.find((g) => g.id === value)?.id ?? "approval";
}

// What each number field takes: the largest value its stored type holds, the floor a smaller value
// is raised to, and what an emptied field means.
const RULES = {
  approval_timeout_secs: { max: U32_MAX, floor: 0, empty: "zero" },
  max_steps: { max: U32_MAX, floor: 1, empty: "ignore" },
  max_context_tokens: { max: SAFE_MAX, floor: 0, empty: "zero" },
  max_output_tokens: { max: U32_MAX, floor: 0, empty: "zero" },
  max_concurrent_subagents: { max: SAFE_MAX, floor: 0, empty: "absent" },
  log_retention_days: { max: U32_MAX, floor: 0, empty: "zero" },
  sandbox_timeout_secs: { max: SAFE_MAX, floor: 5, empty: "ignore" },
} satisfies Record<string, NumberRule>;


const PREVIEW_REASONS: Record<string, string> = {
  auto_allow_all: "当前策略允许命令自动通过，所以这条命令会被直接放行。",
  auto_all_mode: '当前是"全托管"模式，所有工具都会自动通过，这条命令不会触发审批。',
  dangerous_command: '命中危险命令黑名单。除"全托管"外，该命令仍需你手动审核。',
  conservative_mode: '当前是"保守"模式，默认允许命令规则不会生效，这条命令仍需你手动审核。',
  no_match: "还没命中任何规则，请检查前缀或通配符写法。",
};


export function previewReasonText(result: Pick<PreviewResult, "matched" | "reason" | "matched_rules">): string {
  if (result.reason === "matched_rules") return `命中规则：${(result.matched_rules ?? []).join("，")}`;
  return PREVIEW_REASONS[result.reason] ?? result.reason;
}

interface PersonaPreset {
  id: string;
  name: string;
  summary: string;
  prompt: string;
}

const LOG_LEVELS = [
  ["error", "Error"],
  ["warn", "Warn"],
  ["info", "Info"],
  ["debug", "Debug"],
  ["trace", "Trace"],
] as const;

export default function ConfigSection() {
  const store = useSettingsStore();
  const { config, rulesText, saving } = useConfigState();
  useShared("config");
  const presetsItem = useShared<PersonaPreset[]>("presets");
  const [params, setParams] = useSearchParams();
  const group = resolveConfigGroup(params.get("sub"));

  const edit = (change: (c: GlobalConfig) => GlobalConfig) => store.updateConfig(change);
  const set = <K extends keyof GlobalConfig>(key: K, value: GlobalConfig[K]) => edit((c) => ({ ...c, [key]: value }));

  const chooseGroup = (id: GroupId) => {
    const next = new URLSearchParams(params);
    next.set("sub", id);
    setParams(next, { replace: true });
  };

  return (
    <div className="config-section">
      <div className="section-toolbar">
        <p className="section-description">管理 ~/.vexalo/config.toml 中的全局行为配置，让维萨洛的工作节奏、边界和人格都更稳。</p>
        {saving ? <span className="save-state">正在保存...</span> : null}
      </div>
      {config?.config_file_notice ? <p className="settings-field-hint is-warning">{config.config_file_notice}</p> : null}
      <div className="group-tabs" role="tablist">
        {CONFIG_GROUPS.map((g) => (
          <button key={g.id} type="button" role="tab" aria-selected={g.id === group} className={g.id === group ? "group-tab is-active" : "group-tab"} onClick={() => chooseGroup(g.id)}>
            {g.label} <span className="group-tab-count">{g.count}</span>
          </button>
        ))}
      </div>
      {!config ? null : group === "approval" ? (
        <ApprovalGroup config={config} rulesText={rulesText} />
      ) : group === "runtime" ? (
        <div className="settings-card">
          <p className="group-description">限制任务步数、上下文与输出规模，控制单次任务的资源消耗。</p>
          <Field label="最大步数" htmlFor="cfg-max-steps">
            <NumberField id="cfg-max-steps" label="最大步数" rule={RULES.max_steps} value={config.max_steps} onValue={(n) => set("max_steps", n ?? 1)} />
          </Field>
          <Field label="最大上下文 Token" htmlFor="cfg-max-context" hint="填 0 表示使用默认值 200000。">
            <NumberField id="cfg-max-context" label="最大上下文 Token" rule={RULES.max_context_tokens} value={config.max_context_tokens} onValue={(n) => set("max_context_tokens", n ?? 0)} />
          </Field>
          <Field label="最大输出 Token" htmlFor="cfg-max-output">
            <NumberField id="cfg-max-output" label="最大输出 Token" rule={RULES.max_output_tokens} value={config.max_output_tokens} onValue={(n) => set("max_output_tokens", n ?? 0)} />
          </Field>
          <Field label="最大并发子代理数" htmlFor="cfg-subagents">
            <NumberField
              id="cfg-subagents"
              label="最大并发子代理数"
              rule={RULES.max_concurrent_subagents}
              placeholder="留空使用默认值"
              value={config.max_concurrent_subagents}
              onValue={(n) => set("max_concurrent_subagents", n)}
            />
          </Field>
        </div>
      ) : group === "persona" ? (
        <PersonaGroup config={config} presets={Array.isArray(presetsItem.data) ? presetsItem.data : []} />
      ) : group === "logging" ? (
        <div className="settings-card">
          <p className="group-description">管理日志级别与保留周期，平衡排障能力与存储成本。</p>
          <p className="settings-field-hint" data-testid="log-settings-note">
            注意：这两项目前只会保存，尚未生效——日志固定保留 14 天，日志级别由启动时的环境变量 VEXALO_LOG 决定。
          </p>
          <Field label="日志级别" htmlFor="cfg-log-level">
            <select id="cfg-log-level" value={config.log_level ?? "info"} onChange={(e) => set("log_level", e.target.value)}>
              {LOG_LEVELS.map(([id, label]) => (
                <option key={id} value={id}>
                  {label}
                </option>
              ))}
            </select>
          </Field>
          <Field label="日志保留天数" htmlFor="cfg-log-days">
            <NumberField id="cfg-log-days" label="日志保留天数" rule={RULES.log_retention_days} value={config.log_retention_days} onValue={(n) => set("log_retention_days", n ?? 0)} />
          </Field>
        </div>
      ) : (
        <div className="settings-card">
          <p className="group-description">配置联网搜索、沙箱代码执行等 Agent 增强能力。</p>
          <Field label="联网搜索" htmlFor="cfg-web-search" hint="开启后 Agent 可使用 web_search 和 web_fetch 工具搜索互联网并抓取网页内容。">
            <select id="cfg-web-search" value={config.web_search_enabled ? "on" : "off"} onChange={(e) => set("web_search_enabled", e.target.value === "on")}>
              <option value="on">开启</option>
              <option value="off">关闭</option>
            </select>
          </Field>
          <Field label="Tavily API Key" htmlFor="cfg-tavily">
            <input id="cfg-tavily" type="password" placeholder="留空使用 DuckDuckGo" value={config.tavily_api_key ?? ""} onChange={(e) => set("tavily_api_key", e.target.value)} />
          </Field>
          <Field label="Jina API Key" htmlFor="cfg-jina">
            <input id="cfg-jina" type="password" placeholder="留空使用免费额度" value={config.jina_api_key ?? ""} onChange={(e) => set("jina_api_key", e.target.value)} />
          </Field>
          <Field
            label="沙箱代码执行"
            htmlFor="cfg-sandbox"
            hint="开启后 Agent 可在安全沙箱中执行 JavaScript 和 Python 代码。JavaScript 内置即时执行，Python 首次使用需从网络下载运行时。"
          >
            <select id="cfg-sandbox" value={config.sandbox_enabled ? "on" : "off"} onChange={(e) => set("sandbox_enabled", e.target.value === "on")}>
              <option value="on">开启</option>
              <option value="off">关闭</option>
            </select>
          </Field>
          <Field label="执行超时（秒）" htmlFor="cfg-sandbox-timeout">
            <NumberField id="cfg-sandbox-timeout" label="执行超时（秒）" rule={RULES.sandbox_timeout_secs} value={config.sandbox_timeout_secs} onValue={(n) => set("sandbox_timeout_secs", n ?? 5)} />
          </Field>
        </div>
      )}
    </div>
  );
}

function ApprovalGroup({ config, rulesText }: { config: GlobalConfig; rulesText: string }) {
  const store = useSettingsStore();
  const notify = useNotify();
  const preset = readApprovalPreset(config);
  const [command, setCommand] = useState("");
  const [running, setRunning] = useState(false);
  const [result, setResult] = useState<PreviewResult | null>(null);

  // A result describes one command under one set of rules and one preset; any change voids it.
  useEffect(() => setResult(null), [command, rulesText, preset]);

  const choosePreset = (id: ApprovalPreset) => store.updateConfig((c) => ({ ...c, ...approvalFieldsOf(id) }));

  const runPreview = async () => {
    const cmd = command.trim();
    if (!cmd) {
      notify("error", "请先输入要测试的命令");
      return;
    }
    const fields = approvalFieldsOf(preset);
    setRunning(true);
    const r = await previewAllowedCommandMatch({
      command: cmd,
      rules: rulesFromText(rulesText),
      auto_allow_all_commands: fields.auto_allow_all_commands,
      approval_mode: fields.approval_mode,
    });
    setRunning(false);
    if (!r.ok || !r.data) {
      setResult(null);
      notify("error", r.error || "命令规则预览失败，请检查写法");
      return;
    }
    setResult(r.data);
  };

  return (
    <div className="settings-card">
      <p className="group-description">定义命令审核模式、超时、默认放行规则与匹配预览，先把安全边界定稳。</p>
      <Field label="命令审核策略" htmlFor="cfg-approval" hint="首次进入聊天页的策略就是这一项。保守模式更稳，自动通过更流畅，全托管仅建议在隔离环境使用。自动通过模式下，危险命令的识别依据的是一份已知危险写法的清单，无法识别所有写法。">
        <select id="cfg-approval" value={preset} onChange={(e) => choosePreset(e.target.value as ApprovalPreset)}>
          {APPROVAL_PRESETS.map((p) => (
            <option key={p.id} value={p.id}>
              {p.label}
            </option>
          ))}
        </select>
      </Field>
      <Field label="审批等待超时（秒）" htmlFor="cfg-approval-timeout" hint="超时后默认按“拒绝”处理，建议设在 30-120 秒之间。">
        <NumberField
          id="cfg-approval-timeout"
          label="审批等待超时（秒）"
          rule={RULES.approval_timeout_secs}
          value={config.approval_timeout_secs}
          onValue={(n) => store.updateConfig((c) => ({ ...c, approval_timeout_secs: n ?? 0 }))}
        />
      </Field>
      <Field label="默认允许的命令" htmlFor="cfg-rules" hint={
          <>
            不含通配符时按前缀匹配；包含 <code>*</code> / <code>?</code> 时按通配符匹配。保守模式会忽略这些规则。
          </>
        }>
        <textarea id="cfg-rules" rows={6} value={rulesText} onChange={(e) => store.setRulesText(e.target.value)} />
      </Field>
      <Field label="命令匹配预览测试" htmlFor="cfg-preview">
        <div className="inline-form">
          <input
            id="cfg-preview"
            value={command}
            onChange={(e) => setCommand(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && command.trim() && !running) {
                e.preventDefault();
                void runPreview();
              }
            }}
          />
          <button type="button" className="btn" disabled={!command.trim() || running} onClick={() => void runPreview()}>
            开始预览
          </button>
        </div>
      </Field>
      {result ? (
        <div className={result.matched ? "preview-result is-success" : "preview-result is-warning"}>
          <div>{result.matched ? "这条命令会自动放行" : "这条命令仍需要审批"}</div>
          <div>{previewReasonText(result)}</div>
        </div>
      ) : null}
    </div>
  );
}

function PersonaGroup({ config, presets }: { config: GlobalConfig; presets: PersonaPreset[] }) {
  const store = useSettingsStore();
  const chosen = presets.find((p) => p.id === config.persona_preset) ?? presets[0];
  return (
    <div className="settings-card">
      <p className="group-description">设置人格预设、自定义覆盖与外部提示词文件，决定维萨洛的表达与风格。</p>
      <Field
        label="维萨洛人格预设"
        htmlFor="cfg-persona"
        hint={chosen ? `${chosen.summary} 所选预设会作为独立人格占位符注入系统提示词。` : "维萨洛正在装载人格预设..."}
      >
        <select id="cfg-persona" value={chosen?.id ?? ""} onChange={(e) => store.updateConfig((c) => ({ ...c, persona_preset: e.target.value }))}>
          {presets.map((p) => (
            <option key={p.id} value={p.id}>
              {p.name}
            </option>
          ))}
        </select>
      </Field>
      <Field label="当前预设内容预览" htmlFor="cfg-persona-preview">
        <textarea id="cfg-persona-preview" rows={6} readOnly value={chosen?.prompt ?? ""} />
      </Field>
      <Field label="自定义人格覆盖（可选）" htmlFor="cfg-persona-prompt">
        <textarea
          id="cfg-persona-prompt"
          rows={4}
          placeholder="留空就沿用当前人格预设；填写后会覆盖预设文本。"
          value={config.persona_prompt ?? ""}
          onChange={(e) => store.updateConfig((c) => ({ ...c, persona_prompt: e.target.value || null }))}
        />
      </Field>
      <Field label="自定义提示词文件" htmlFor="cfg-prompt-file">
        <input
          id="cfg-prompt-file"
          placeholder="留空使用默认提示词"
          value={config.custom_prompt_file ?? ""}
          onChange={(e) => store.updateConfig((c) => ({ ...c, custom_prompt_file: e.target.value || null }))}
        />
      </Field>
    </div>
  );
}
