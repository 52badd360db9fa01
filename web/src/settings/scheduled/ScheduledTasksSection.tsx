// The scheduled-tasks tab: new task with the cron editor, one card with its own form per task, run
// now, delete, and a quiet reload every 3 seconds while some run is in progress.
import { useEffect, useState } from "react";
import { useNotify, useSettingsStore, useShared } from "../store";
import { askConfirm, Field, Switch } from "../ui";
import * as api from "./api";
import { cronOf, describeCron, QUICK_CHOICES, SCHEDULE_KINDS, stateOf, WEEKDAYS, DEFAULT_CRON, type CronState, type ScheduleKind } from "./cron";
import { createProblem, formOfTask, localTime, newestFirst, nextRunText, runResultText, runStatusText, taskBody, updateProblem, type ScheduledTask, type TaskForm } from "./forms";

export const POLL_MS = 3000;

const range = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => from + i);
const two = (n: number) => String(n).padStart(2, "0");

function CronEditor({ value, onChange, idPrefix }: { value: string; onChange: (cron: string) => void; idPrefix: string }) {
  // The choices are kept as chosen; a typed or quick-picked expression opens in its simplest form.
  const [state, setState] = useState<CronState>(() => stateOf(value));
  useEffect(() => {
    if (cronOf(state) !== value) setState(stateOf(value));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [value]);
  const set = (patch: Partial<CronState>) => {
    const next = { ...state, ...patch };
    if (patch.kind === "custom") next.custom = cronOf(state);
    setState(next);
    onChange(cronOf(next));
  };
  const id = (n: string) => `${idPrefix}-${n}`;
  const select = (name: string, label: string, v: number, options: [number, string][], key: keyof CronState) => (
    <Field label={label} htmlFor={id(name)}>
      <select id={id(name)} value={v} onChange={(e) => set({ [key]: Number(e.target.value) } as Partial<CronState>)}>
        {options.map(([k, l]) => (
          <option key={k} value={k}>
            {l}
          </option>
        ))}
      </select>
    </Field>
  );
  const k = state.kind;
  return (
    <div className="cron-editor" data-testid={id("cron")}>
      <div className="chip-row">
        {QUICK_CHOICES.map(([label, expr]) => (
          <button key={expr} type="button" className={value.trim() === expr ? "chip is-active" : "chip"} onClick={() => onChange(expr)}>
            {label}
          </button>
        ))}
      </div>
      <div className="cron-fields">
        <Field label="计划类型" htmlFor={id("kind")}>
          <select id={id("kind")} value={k} onChange={(e) => set({ kind: e.target.value as ScheduleKind })}>
            {SCHEDULE_KINDS.map(([kk, l]) => (
              <option key={kk} value={kk}>
                {l}
              </option>
            ))}
          </select>
        </Field>
        {k === "weekly" ? select("weekday", "星期", state.weekday, [...WEEKDAYS], "weekday") : null}
        {k === "monthly" ? select("day", "日期", state.day, range(1, 31).map((d) => [d, `${d} 日`]), "day") : null}
        {k === "hourly" ? select("interval", "间隔", state.interval, range(1, 23).map((n) => [n, `每 ${n} 小时`]), "interval") : null}
        {k !== "custom" && k !== "hourly" ? select("hour", "小时", state.hour, range(0, 23).map((h) => [h, `${two(h)} 时`]), "hour") : null}
        {k !== "custom" ? select("minute", "分钟", state.minute, range(0, 59).map((m) => [m, `${two(m)} 分`]), "minute") : null}
        {k === "custom" ? (
          <Field label="Cron 表达式" htmlFor={id("custom")}>
            <input id={id("custom")} value={value} placeholder={DEFAULT_CRON} onChange={(e) => {
              setState({ ...state, custom: e.target.value });
              onChange(e.target.value);
            }} />
          </Field>
        ) : null}
      </div>
      <div className="muted" data-testid={id("describe")}>
        说明：{describeCron(value)} · 表达式：<code>{value.trim() || "--"}</code>
      </div>
    </div>
  );
}

function TaskFields({
  form,
  onChange,
  idPrefix,
  disabled,
  onEnabled,
}: {
  form: TaskForm;
  onChange: (f: TaskForm) => void;
  idPrefix: string;
  disabled?: boolean;
  /** A stored task's switch acts at once instead of waiting for the form's save. */
  onEnabled?: (enabled: boolean) => void;
}) {
  const set = (patch: Partial<TaskForm>) => onChange({ ...form, ...patch });
  return (
    <fieldset className="task-fields" disabled={disabled}>
      <Field label="任务标题" htmlFor={`${idPrefix}-title`}>
        <input id={`${idPrefix}-title`} placeholder="例如：每日站会摘要" value={form.title} onChange={(e) => set({ title: e.target.value })} />
      </Field>
      <CronEditor value={form.cron} onChange={(cron) => set({ cron })} idPrefix={idPrefix} />
      <Field label="任务消息" htmlFor={`${idPrefix}-prompt`}>
        <textarea id={`${idPrefix}-prompt`} rows={3} placeholder="到点时发送给模型的消息" value={form.prompt} onChange={(e) => set({ prompt: e.target.value })} />
      </Field>
      <div className="inline-form">
        <Field label="模式">
          <span className="tag">chat（纯对话）</span>
        </Field>
        <Field label="启用">
          <Switch label={`${idPrefix}-启用`} checked={form.enabled} onChange={(v) => (onEnabled ? onEnabled(v) : set({ enabled: v }))} />
        </Field>
      </div>
    </fieldset>
  );
}

function TaskCard({ task, onChanged, onRunning }: { task: ScheduledTask; onChanged: () => void; onRunning: (busy: boolean) => void }) {
  const notify = useNotify();
  const [form, setForm] = useState<TaskForm>(() => formOfTask(task));
  const [busy, setBusy] = useState<"" | "save" | "delete" | "run">("");
  const [error, setError] = useState("");
  const [runNote, setRunNote] = useState<{ ok: boolean; text: string } | null>(null);
  const running = busy === "run" || task.last_run_status === "running";
  const title = task.title || "未命名定时任务";

  const save = async () => {
    const problem = updateProblem(task.id, form);
    if (problem) {
      setError(problem);
      return;
    }
    setError("");
    setBusy("save");
    const r = await api.updateScheduledTask({ id: task.id, ...taskBody(form) });
    setBusy("");
    if (r.ok) notify("success", "定时任务已更新");
    else notify("error", r.error || "更新定时任务失败");
    onChanged();
  };

  // The switch stores the task as it is stored with only the switch changed; other edits of the
  // form stay in the form for its own save.
  const setEnabled = async (enabled: boolean) => {
    setForm((f) => ({ ...f, enabled }));
    setBusy("save");
    const r = await api.updateScheduledTask({ id: task.id, ...taskBody({ ...formOfTask(task), enabled }) });
    setBusy("");
    if (r.ok) {
      notify("success", enabled ? "定时任务已启用" : "定时任务已停用");
    } else {
      setForm((f) => ({ ...f, enabled: task.enabled }));
      notify("error", r.error || "更新定时任务失败");
    }
    onChanged();
  };

  const run = async () => {
    setBusy("run");
    onRunning(true);
    const r = await api.runScheduledTaskNow(task.id);
    setBusy("");
    onRunning(false);
    setRunNote(r.ok && r.data ? runResultText(r.data) : { ok: false, text: r.error || "立即执行失败" });
    onChanged();
  };

  const remove = async () => {
    const yes = await askConfirm({ title: "删除定时任务", text: `确定删除定时任务「${title}」吗？删除后不会再按 cron 自动触发。`, confirmLabel: "删除" });
    if (!yes) return;
    setBusy("delete");
    const r = await api.deleteScheduledTask(task.id);
    setBusy("");
    if (r.ok) notify("success", "定时任务已删除");
    else notify("error", r.error || "删除定时任务失败");
    onChanged();
  };

  return (
    <div className="settings-card task-card" data-testid="scheduled-task">
      <div className="card-head">
        <h3>{title}</h3>
        <span className={task.enabled ? "badge is-ok" : "badge"}>{task.enabled ? "启用中" : "已停用"}</span>
      </div>
      <div className="memory-card-meta">
        <span data-testid="next-run">下次执行：{nextRunText(task)}</span>
        <span>最近触发：{localTime(task.last_triggered_at)}</span>
        <span data-testid="run-status">{runStatusText(task.last_run_status)}</span>
        {task.last_run_status === "running" && task.running_since ? <span>开始于：{localTime(task.running_since)}</span> : null}
        {task.last_error ? <span className="error-text">错误：{task.last_error}</span> : null}
      </div>
      <TaskFields form={form} onChange={setForm} idPrefix={`task-${task.id}`} disabled={busy !== ""} onEnabled={(v) => void setEnabled(v)} />
      {error ? <div className="form-error">{error}</div> : null}
      {runNote ? <div className={runNote.ok ? "muted" : "error-text"}>{runNote.text}</div> : null}
      <div className="toolbar-actions">
        <button type="button" className="btn btn-primary" disabled={busy !== ""} onClick={() => void save()}>
          {busy === "save" ? "保存中..." : "保存"}
        </button>
        <button type="button" className="btn" disabled={busy !== "" || running} onClick={() => void run()}>
          {running ? "执行中..." : "立即执行一次"}
        </button>
        <button type="button" className="btn btn-danger" disabled={busy !== ""} onClick={() => void remove()}>
          删除
        </button>
      </div>
    </div>
  );
}

const NEW_FORM: TaskForm = { title: "", cron: DEFAULT_CRON, prompt: "", enabled: true };

export default function ScheduledTasksSection() {
  const store = useSettingsStore();
  const notify = useNotify();
  const list = useShared<ScheduledTask[]>("scheduledTasks");
  const [form, setForm] = useState<TaskForm>(NEW_FORM);
  const [formKey, setFormKey] = useState(0);
  const [error, setError] = useState("");
  const [creating, setCreating] = useState(false);
  const [runs, setRuns] = useState(0);
  const tasks = newestFirst(Array.isArray(list.data) ? list.data : []);
  const anyRunning = runs > 0 || tasks.some((t) => t.last_run_status === "running");
  const reload = () => void store.reload("scheduledTasks");

  useEffect(() => {
    if (!anyRunning) return;
    const t = setInterval(() => void store.reload("scheduledTasks"), POLL_MS);
    return () => clearInterval(t);
  }, [anyRunning, store]);

  const create = async () => {
    const problem = createProblem(form);
    if (problem) {
      setError(problem);
      return;
    }
    setError("");
    setCreating(true);
    const r = await api.createScheduledTask(taskBody(form));
    setCreating(false);
    if (r.ok) {
      notify("success", "定时任务已创建");
      setForm(NEW_FORM);
      setFormKey((k) => k + 1);
    } else {
      notify("error", r.error || "新增定时任务失败");
    }
    reload();
  };

  return (
    <div className="scheduled-section">
      <h2 className="section-title">定时任务</h2>
      <p className="section-description">在指定 cron 时间触发时，自动给模型发送一条预设消息，让模型按计划执行工作。支持在聊天里用 /cron 命令创建。</p>
      <div className="settings-card" data-testid="new-scheduled-task">
        <h3>新增定时任务</h3>
        <TaskFields key={formKey} form={form} onChange={setForm} idPrefix="new-task" />
        {error ? <div className="form-error">{error}</div> : null}
        <div className="toolbar-actions">
          <button type="button" className="btn btn-primary" disabled={creating} onClick={() => void create()}>
            {creating ? "创建中..." : "新增任务"}
          </button>
        </div>
      </div>
      {list.loaded && tasks.length === 0 ? <div className="empty-state">暂无定时任务</div> : null}
      {tasks.map((t) => (
        <TaskCard key={t.id} task={t} onChanged={reload} onRunning={(b) => setRuns((n) => n + (b ? 1 : -1))} />
      ))}
    </div>
  );
}
