// The plugin catalogue shown in browser preview mode. The desktop application lists its own
// catalogue from the back end; this copy only lets the plugin centre be designed in a browser.
import type { PluginItem } from "./command_types";

export type PluginListItem = PluginItem;

type Entry = Omit<PluginListItem, "installed" | "version" | "author">;

const entry = (id: string, name: string, description: string, icon_key: string, category: string, tags: string[]): Entry => ({
  id,
  name,
  description,
  icon_key,
  category,
  tags,
});

const ENTRIES: Entry[] = [
  entry("mac-mail", "邮件助手", "整理收件箱、起草与回复邮件", "mail", "Mac 操作", ["邮件", "自动化"]),
  entry("mac-calendar", "日程管家", "查看与安排日历事件", "calendar", "Mac 操作", ["日历", "提醒"]),
  entry("mac-system-settings", "系统设置向导", "按步骤调整常用系统设置", "monitor_cog", "Mac 操作", ["系统", "设置"]),
  entry("mac-menu-bar", "菜单栏操作", "通过菜单栏驱动应用功能", "menu", "Mac 操作", ["菜单", "应用"]),
  entry("mac-shortcuts", "快捷键速查", "查找并执行应用的快捷键", "keyboard", "Mac 操作", ["快捷键", "效率"]),
  entry("doc-writer", "文档撰写", "按模板撰写报告、纪要与方案", "file_text", "办公协作", ["文档", "写作"]),
  entry("slide-maker", "演示文稿", "把要点整理成演示文稿大纲", "presentation", "办公协作", ["演示", "汇报"]),
  entry("meeting-notes", "会议纪要", "从记录中提炼决议与待办", "clipboard", "办公协作", ["会议", "待办"]),
  entry("email-polish", "邮件润色", "调整商务邮件的语气与结构", "mail", "办公协作", ["邮件", "润色"]),
  entry("sheet-analyst", "表格分析", "清洗表格数据并给出统计结论", "spreadsheet", "数据分析", ["表格", "统计"]),
  entry("chart-builder", "图表生成", "根据数据选择合适的图表", "bar_chart", "数据分析", ["图表", "可视化"]),
  entry("data-report", "数据周报", "汇总指标变化并撰写周报", "bar_chart", "数据分析", ["周报", "指标"]),
  entry("ocr-scan", "文字识别", "识别图片与扫描件中的文字", "scan", "效率工具", ["识别", "扫描"]),
  entry("translator", "多语翻译", "在中英日韩等语言之间互译", "languages", "效率工具", ["翻译", "语言"]),
  entry("web-research", "网页调研", "检索网页资料并整理出处", "globe", "效率工具", ["检索", "调研"]),
  entry("file-tidy", "文件整理", "按类型与日期归档本地文件", "settings", "效率工具", ["文件", "归档"]),
  entry("clipboard-kit", "剪贴板工具", "批量处理复制的文本片段", "clipboard", "效率工具", ["剪贴板", "文本"]),
  entry("copywriter", "营销文案", "撰写标题、卖点与推广文案", "file_text", "内容创作", ["文案", "营销"]),
  entry("image-brief", "配图构思", "为文章构思配图与画面描述", "image", "内容创作", ["配图", "创意"]),
  entry("social-post", "社媒发布", "把长文改写成社交平台短帖", "globe", "内容创作", ["社媒", "改写"]),
  entry("shell-helper", "命令行助手", "解释与编写常用终端命令", "terminal", "开发运维", ["终端", "脚本"]),
  entry("code-review", "代码审查", "检查改动中的缺陷与风险", "terminal", "开发运维", ["代码", "审查"]),
  entry("cloud-ops", "云端运维", "排查部署与服务运行问题", "cloud", "开发运维", ["运维", "部署"]),
  entry("contract-review", "合同审阅", "标出合同条款中的风险点", "scale", "垂直行业", ["合同", "法务"]),
  entry("business-plan", "商业计划", "梳理商业模式与财务假设", "briefcase", "垂直行业", ["商业", "规划"]),
  entry("policy-digest", "政策解读", "提炼政策文件的要点与影响", "scale", "垂直行业", ["政策", "解读"]),
];

export const PREVIEW_PLUGIN_CATALOG: readonly Omit<PluginListItem, "installed">[] = ENTRIES.map((e) => ({
  ...e,
  version: "1.0.0",
  author: "维萨洛工作台",
}));
