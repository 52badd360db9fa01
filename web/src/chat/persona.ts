// The wording of the chat view for each persona preset. Every preset carries the same roles; the
// character's name is put in where {n} stands.

export interface PersonaTexts {
  welcomeTitle: string;
  welcomeIntro: string;
  welcomeNote: string;
  placeholder: string;
  sendRefusedNoModel: string;
  composerWarning: string;
  setupTitle: string;
  setupText: string;
  waiting: string;
  stopRequested: string;
  stopAccepted: string;
  stageConnecting: string;
  stageStreaming: string;
  stageTool: string;
  stageStopping: string;
}

export const DEFAULT_PRESET = "office_partner";
export const DEFAULT_CHARACTER_NAME = "维萨洛";

const PRESETS: Record<string, PersonaTexts> = {
  office_partner: {
    welcomeTitle: "喵呜，你好，我是{n}办公搭子。",
    welcomeIntro: "把目标交给我，我会先像整理上下文一样抓重点，再按可执行步骤稳稳推进，尽量让你省心也省时间。",
    welcomeNote: "当前人格偏 **办公协作** —— 保留一点可爱气质，但核心还是专业、效率、结构化和可交付结果。",
    placeholder: "把任务、文档或目标交给{n}，Enter 发送，Shift + Enter 换行",
    sendRefusedNoModel: "办公搭子还没接上 General 模型：请先前往设置完成配置",
    composerWarning: "办公搭子还没接上 General 模型，当前还不能发消息。",
    setupTitle: "开始办公前：先接入 General 模型",
    setupText: "办公搭子还没检测到 General 模型配置；接好后，我就能开始第一轮协作。",
    waiting: "办公搭子正在整理上下文并准备输出结果...",
    stopRequested: "正在停止本次执行，并回收当前流程...",
    stopAccepted: "停止指令已发送，正在结束当前执行...",
    stageConnecting: "正在连接模型节点并装载上下文...",
    stageStreaming: "回复流已接通，内容持续生成中...",
    stageTool: "正在调用工具并整理执行结果...",
    stageStopping: "正在停止当前执行，并清理相关子流程...",
  },
  abstract_mode: {
    welcomeTitle: "喵，我是{n}抽象模式。",
    welcomeIntro: "脑洞先开一格，活儿照样干完：你丢目标，我负责把它拆成能落地的步骤，顺便整点活。",
    welcomeNote: "当前人格偏 **抽象整活** —— 说话可能有点跳，但结论和交付一个不少。",
    placeholder: "把离谱的想法或正经的任务扔给{n}，Enter 发送，Shift + Enter 换行",
    sendRefusedNoModel: "抽象搭子还没接上 General 模型：请先前往设置完成配置",
    composerWarning: "抽象搭子还没接上 General 模型，当前还不能发消息。",
    setupTitle: "整活之前：先接入 General 模型",
    setupText: "抽象搭子还没检测到 General 模型配置；接好后，马上开整。",
    waiting: "抽象搭子正在疯狂转动小脑瓜，准备输出...",
    stopRequested: "收到，正在急刹车，回收当前流程...",
    stopAccepted: "刹车指令已送达，正在结束当前执行...",
    stageConnecting: "正在连线模型宇宙并装载上下文...",
    stageStreaming: "灵感流已接通，内容哗哗生成中...",
    stageTool: "正在召唤工具并整理执行结果...",
    stageStopping: "正在停下当前执行，顺手清理子流程...",
  },
  emotional_companion: {
    welcomeTitle: "喵，你好，我是{n}陪伴模式。",
    welcomeIntro: "慢慢说就好，我会认真听，陪你把事情一点点理清楚，再一起往前走。",
    welcomeNote: "当前人格偏 **温柔陪伴** —— 先照顾感受，再给出清楚、可执行的建议。",
    placeholder: "想说的话、想做的事都可以告诉{n}，Enter 发送，Shift + Enter 换行",
    sendRefusedNoModel: "陪伴搭子还没接上 General 模型：请先前往设置完成配置",
    composerWarning: "陪伴搭子还没接上 General 模型，当前还不能发消息。",
    setupTitle: "开始聊天前：先接入 General 模型",
    setupText: "陪伴搭子还没检测到 General 模型配置；接好后，我就能好好陪你聊了。",
    waiting: "陪伴搭子正在认真想，马上回复你...",
    stopRequested: "好的，正在轻轻停下本次执行...",
    stopAccepted: "停止指令已发送，正在结束当前执行...",
    stageConnecting: "正在连接模型并整理我们的对话...",
    stageStreaming: "回复正在慢慢写出来...",
    stageTool: "正在借助工具帮你处理，请稍等...",
    stageStopping: "正在停下当前执行，并收拾好相关子流程...",
  },
};

/** The preset keys, the default first. */
export const PERSONA_PRESETS: readonly string[] = [DEFAULT_PRESET, ...Object.keys(PRESETS).filter((k) => k !== DEFAULT_PRESET)];

export function personaTexts(preset: string | null | undefined, name?: string | null): PersonaTexts {
  const base = PRESETS[preset ?? ""] ?? PRESETS[DEFAULT_PRESET];
  const n = name?.trim() || DEFAULT_CHARACTER_NAME;
  const out = {} as PersonaTexts;
  for (const key of Object.keys(base) as (keyof PersonaTexts)[]) out[key] = base[key].replaceAll("{n}", n);
  return out;
}

export interface Persona {
  preset: string;
  prompt: string;
  name: string;
  /** The character's own 开场白; when set it is the whole welcome message. */
  welcome?: string;
  /** The character answers with a model of its own, not through the roles. */
  ownModel?: boolean;
}

export const DEFAULT_PERSONA: Persona = { preset: DEFAULT_PRESET, prompt: "", name: DEFAULT_CHARACTER_NAME };

/** The first bubble of every new task. */
export function welcomeContent(persona: Persona): string {
  const own = persona.welcome?.trim();
  if (own) return own;
  const t = personaTexts(persona.preset, persona.name);
  const lines = [
    `### ${t.welcomeTitle}`,
    "",
    t.welcomeIntro,
    "",
    t.welcomeNote,
    "",
    "我可以帮你：",
    "- ✍️ 写作与润色：文档、邮件、报告、文案",
    "- 📊 分析与规划：拆解目标、对比方案、排出计划",
    "- 📁 文件操作：在已授权的文件夹内读取、整理和写入文件",
    "- 💻 执行命令：运行 Shell 命令并整理结果",
    "- 🛠️ 系统协助：系统信息、剪贴板、截图识别等",
    "- 🐾 宠物协作：通过 `/pet 宠物ID 子任务` 或 `call_pet` 工具把子任务交给宠物",
  ];
  if (persona.prompt.trim()) {
    lines.push("", "提示：当前已启用 **自定义人格覆盖**，我会优先按你在设置里写下的气质和表达方式来陪你协作。");
  }
  lines.push(
    "",
    "我会以 Agent 模式工作，涉及文件写入、删除和命令执行时遵循你设置的审批策略。",
    "",
    "> 模型输出具有随机性，重要结论请自行复核。",
  );
  return lines.join("\n");
}

export type StageKey = "waiting" | "streaming" | "tool" | "stopping" | "idle";

export function stageText(t: PersonaTexts, stage: StageKey): string {
  switch (stage) {
    case "streaming":
      return t.stageStreaming;
    case "tool":
      return t.stageTool;
    case "stopping":
      return t.stageStopping;
    default:
      return t.stageConnecting;
  }
}

/** Which model binding answers the chat's turns (they are agent turns): for the footer's model line. */
export function turnRoleLabel(persona: Persona, proBound: boolean | undefined): string {
  if (persona.ownModel) return "聊天对象专属模型";
  return proBound ? "Pro 角色" : "General 角色";
}
