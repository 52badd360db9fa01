// The table of the 29 tools, in the fixed order of the lists offered to models: per tool the
// definition with the texts the models read, its runner, its path arguments, its approval rule and
// where it may be offered. Adding a tool is adding its row here.
#include "plan_mode/plan_mode.hpp"
#include "tools/fs_tools.hpp"
#include "tools/mac_tools.hpp"
#include "tools/system_tools.hpp"
#include "tools/tools.hpp"

namespace tools {

namespace {

// Given to the model in place of the file's content, so it names the tool to use instead. The tool
// names in it are plain text and have to be changed by hand if a row is renamed.
constexpr const char* kReadFileCoreRefusal =
    "禁止通过 read_file 读取记忆文件或 "
    "soul.md：这些内容会自动注入系统提示词。如需子记忆详情请使用 "
    "read_character_memory_detail 工具";
// The same refusal for the metadata tool, without a pointer to the detail tool.
constexpr const char* kFileInfoCoreRefusal =
    "禁止通过 get_file_info 读取记忆文件或 soul.md：这些内容会自动注入系统提示词";

using app::Json;

// Each inner pair starts with a string, which is what makes the outer braces a JSON object and not
// an array of arrays.
Json prop(const char* type, const char* description) { return Json{{"type", type}, {"description", description}}; }

// Takes the property by value and returns it, so calls can be nested: with(with(prop(...),
// "minimum", 0), "maximum", 5000) carries type, description and both bounds. A key that is already
// there is overwritten.
Json with(Json p, const char* key, Json value) {
    p[key] = std::move(value);
    return p;
}

// Builds the object schema of a tool's arguments, and also that of a nested list element. The
// names in `required` are not compared with the properties, so a misspelt one would reach the
// model as it stands.
Json schema(std::vector<std::pair<const char*, Json>> properties, std::vector<const char*> required = {}) {
    // Made an object up front, so that a tool without arguments still gets `properties` as {}.
    Json props = Json::object();
    for (auto& [name, p] : properties) props[name] = std::move(p);
    Json s{{"type", "object"}, {"properties", std::move(props)}};
    // With nothing required the key is left out altogether and no empty array is sent;
    // no_arguments() relies on this, as does the screenshot row.
    if (!required.empty()) {
        Json req = Json::array();
        for (const char* r : required) req.push_back(r);
        s["required"] = std::move(req);
    }
    return s;
}

Json no_arguments() { return schema({}); }

// The approval flag stands second here, next to the name, so that it is easy to see in a row;
// ToolDefinition takes it last.
ToolDefinition tool(const char* name, bool approval, const char* description, Json parameters) {
    return ToolDefinition{name, description, std::move(parameters), approval};
}

// The runners' own signatures, adapted to the table's.
template <ToolResult (*F)(const Json&, const ToolExecutionContext&)>
ToolResult with_context(const Json& args, std::string_view, const ToolExecutionContext& context) {
    // F is a template argument, so each use in the table is a separate plain function with nothing
    // captured. The raw argument text is dropped, since these runners work from the parsed object.
    return F(args, context);
}
template <ToolResult (*F)(const Json&)>
ToolResult with_args(const Json& args, std::string_view, const ToolExecutionContext&) {
    // For runners that need no context: whatever they depend on has to be in the arguments.
    return F(args);
}
template <ToolResult (*F)()>
ToolResult bare(const Json&, std::string_view, const ToolExecutionContext&) {
    // Whatever the model sends along to a tool without arguments is ignored here, not refused.
    return F();
}

// `write_todos`: the plan list's summary, or the reading error, as a tool result.
ToolResult write_todos_result(const Json&, std::string_view arguments, const ToolExecutionContext&) {
    // Hands on the argument text as received, not the parsed object; it is the one adapter here
    // that does so.
    auto outcome = plan_mode::write_todos_outcome(arguments);
    if (!outcome.ok()) return ToolResult::fail(outcome.error());
    // Moves the text out of the outcome, which is why the error case has to be dealt with first
    // and the outcome is not touched again.
    return ToolResult::ok(std::move(outcome).value());
}

ToolResult memory_detail(const Json& args, std::string_view, const ToolExecutionContext& context) {
    return exec_read_character_memory_detail(args, context);
}

constexpr PathArgument kPath{"path", PathArgument::Target};
constexpr PathArgument kSource{"source", PathArgument::Target};
// A destination is a full path that includes the new entry's name, so the entry itself need not
// exist yet; hence Parent, where a source is a Target.
constexpr PathArgument kDestination{"destination", PathArgument::Parent};

// The designated fields of a row must follow the order in which ToolRow declares them (run_by,
// run, paths, approval, offer and so on), or it does not compile. Fields left out keep their
// defaults. Names have to be unique, because find_tool stops at the first match.
std::vector<ToolRow> build_table() {
    using namespace fs_tools;
    using namespace system_tools;
    using namespace mac_tools;
    // Texts used by more than one row are kept here, so that related tools describe the same
    // argument in the same words.
    const char* app_example = "应用名称，例如 Finder、Safari、Xcode";
    const char* menu_example = "菜单栏名称，例如 File、Edit、Window（需与系统语言一致）";
    const char* entry_source = "源文件/目录路径";
    const char* entry_destination = "目标路径（完整路径，包含文件名）";
    std::vector<ToolRow> t;
    // kPath refers to the argument by its key, so it has to stay equal to the property name in the
    // schema. The same holds for every row with `paths`.
    t.push_back(ToolRow{.definition = tool("list_directory", false,
                     "列出指定目录下的文件和子目录。返回每个条目的名称、类型（file/folder）、大小和修改时间。路径必须在用户已授权的目录内。",
                     schema({{"path", prop("string", "要列出内容的目录路径，支持 ~ 表示用户目录")}}, {"path"})),
                         .run = with_context<exec_list_directory>, .paths = {kPath}});
    // The refusal goes with the row because `paths` alone says only which argument is a path, not
    // that some files are closed to this tool.
    t.push_back(ToolRow{.definition = tool("read_file", false, "读取指定文件的文本内容。仅支持文本文件，最大 2MB。路径必须在用户已授权的目录内。",
                     schema({{"path", prop("string", "要读取的文件路径")}}, {"path"})),
                         .run = with_context<exec_read_file>, .paths = {kPath}, .core_file_refusal = kReadFileCoreRefusal});
    t.push_back(ToolRow{.definition = tool("get_file_info", false, "获取文件或目录的元信息：大小、修改时间、是否为目录、权限等。路径必须在用户已授权的目录内。",
                     schema({{"path", prop("string", "文件或目录路径")}}, {"path"})),
                         .run = with_context<exec_get_file_info>, .paths = {kPath}, .core_file_refusal = kFileInfoCoreRefusal});
    t.push_back(ToolRow{.definition = tool("read_clipboard", false, "读取系统剪贴板中的文本内容。", no_arguments()),
                         .run = bare<exec_read_clipboard>});
    t.push_back(ToolRow{.definition = tool("get_system_info", false, "获取当前电脑的系统信息：操作系统、CPU、内存、磁盘使用情况、主机名等。", no_arguments()),
                         .run = bare<exec_get_system_info>});
    // The flag is false, but the WritesPath rule makes approval depend on the call: without `path`
    // the picture goes to the temporary directory, with it the model chooses where a file is
    // written. The path is a Parent since the picture is yet to be made. The waiting bounds 0 and
    // 5000 are in the schema, while the default of 300 is told in the text alone.
    t.push_back(ToolRow{.definition = tool(
        "take_screenshot", false,
        "截取当前屏幕并返回截图路径。默认保存到临时目录；可选在截图前最小化指定应用（仅 macOS），并执行 OCR 提取屏幕文字，方便模型读取界面信息。",
        schema({{"path", prop("string", "可选，截图输出路径（建议 .png）。不传则保存到临时目录。")},
                {"extract_text", prop("boolean", "可选，是否执行 OCR 文本提取（默认 true）。")},
                {"minimize_app_before_capture", prop("boolean", "可选，是否在截图前先最小化应用（仅 macOS，默认 false）。")},
                {"minimize_app_name", prop("string", "可选，要最小化的应用名称（仅 macOS）。不传时默认最小化当前前台应用。")},
                {"wait_ms_after_minimize",
                 with(with(prop("integer", "可选，最小化后等待毫秒数（0-5000，默认 300）。"), "minimum", 0), "maximum", 5000)}})),
                         .run = with_context<exec_take_screenshot>, .paths = {{"path", PathArgument::Parent}},
                         .approval = ApprovalRule::WritesPath});
    // The row is in the table on every platform; only `offer` ties it to osascript. find_tool
    // therefore returns it even where it is not offered.
    t.push_back(ToolRow{.definition = tool("mac_get_frontmost_app", false, "获取当前位于前台（正在聚焦）的 macOS 应用名称。仅支持 macOS。", no_arguments()),
                         .run = bare<exec_mac_get_frontmost_app>, .offer = ToolOffer::NeedsOsascript});
    t.push_back(ToolRow{.definition = tool("mac_list_menu_items", false,
                     "读取指定 macOS 应用某个菜单栏项下的菜单项名称（例如 File/Edit）。仅支持 macOS，且需要系统允许辅助功能权限。",
                     schema({{"app_name", prop("string", app_example)}, {"menu_name", prop("string", menu_example)}},
                            {"app_name", "menu_name"})),
                         .run = with_args<exec_mac_list_menu_items>, .offer = ToolOffer::NeedsOsascript});
    t.push_back(ToolRow{.definition = tool("list_skills", false, "列出当前已安装的 Agent Skills（技能）及其用途，便于选择要加载的技能。", no_arguments()),
                         .run = bare<exec_list_skills>, .offered_to_pets = false});
    t.push_back(ToolRow{.definition = tool("load_skill", false, "加载已安装技能的完整指令内容。参数 skill 支持技能名、显示名或插件 ID。",
                     schema({{"skill", prop("string", "技能名（如 document-processor）、显示名（如 文档处理器）或插件 ID")}}, {"skill"})),
                         .run = with_args<exec_load_skill>, .offered_to_pets = false, .read_once = true});
    // There is no `run` here: run_by says who carries the call out, so a caller has to look at
    // run_by before using run. Pets are not offered this tool, which keeps one pet from being
    // invited to summon another.
    t.push_back(ToolRow{.definition = tool("call_pet", false,
                     "召唤已配置的宠物子 Agent 执行独立子任务。通过 pet_id 选择宠物，pet 会在独立上下文中处理 task，并返回文本结果。",
                     schema({{"pet_id", prop("string", "宠物 ID（在设置-宠物 Agent 中配置，例如 fox_scout）")},
                             {"task", prop("string", "交给宠物执行的具体子任务")},
                             {"context", prop("string", "可选，补充给宠物的上下文信息（如主任务目标、约束、输出格式）")}},
                            {"pet_id", "task"})),
                         .run_by = ToolRun::Pet, .offered_to_pets = false});
    // The refusal text of read_file sends the model here, so the two have to agree on the tool's
    // name.
    t.push_back(ToolRow{.definition = tool("read_character_memory_detail", false,
                     "读取当前聊天对象的子记忆详情。系统提示词中已注入记忆索引（index.md），当你需要某条记忆的完整内容时，通过 slug 调用此工具获取。",
                     schema({{"slug", prop("string", "记忆条目的 slug 标识（对应索引中 ## 后的名称）")}}, {"slug"})),
                         .run = memory_detail});
    // From this row to mac_send_keystroke the flag is true: these tools change files, the
    // clipboard or another application, or run a command.
    t.push_back(ToolRow{.definition = tool("write_file", true, "将文本内容写入指定文件。如果文件不存在则创建，如果已存在则覆盖。路径必须在用户已授权的目录内。",
                     schema({{"path", prop("string", "要写入的文件路径")}, {"content", prop("string", "要写入的文本内容")}},
                            {"path", "content"})),
                         .run = with_context<exec_write_file>, .paths = {kPath}});
    // The schema of one element of `edits`, built apart because it is nested under "items" below.
    // An element with just old_text and new_text is complete; leaving out replace_all means a
    // single replacement.
    Json edit_item = schema({{"old_text", prop("string", "要匹配并替换的原始文本片段（必须非空）")},
                             {"new_text", prop("string", "替换后的新文本片段")},
                             {"replace_all", prop("boolean", "可选。true 时替换该片段的全部命中；默认 false（只允许替换 1 处）")}},
                            {"old_text", "new_text"});
    // minItems asks for at least one edit. The order of the list matters, as the edits are
    // described to the model as applied one after another.
    t.push_back(ToolRow{.definition = tool("update_file", true,
                     "对已有文本文件执行增量编辑。按 edits 中的 old_text -> new_text 精确替换；默认每条只替换 1 处，若命中多处会报错（除非 replace_all=true）。",
                     schema({{"path", prop("string", "要增量编辑的目标文件路径（文件必须已存在）")},
                             {"edits", with(with(prop("array", "按顺序执行的增量编辑列表"), "minItems", 1), "items", edit_item)}},
                            {"path", "edits"})),
                         .run = with_context<exec_update_file>, .paths = {kPath}});
    // Both ends are included: 3 to 5 replaces three lines, and 4 to 4 replaces one.
    t.push_back(ToolRow{.definition = tool("update_file_by_range", true, "按行号范围增量编辑已有文本文件。将 [start_line, end_line]（含端点）整段替换为 new_text。",
                     schema({{"path", prop("string", "目标文件路径（文件必须已存在）")},
                             {"start_line", with(prop("integer", "起始行号（从 1 开始，包含）"), "minimum", 1)},
                             {"end_line", with(prop("integer", "结束行号（从 1 开始，包含）"), "minimum", 1)},
                             {"new_text", prop("string", "用于替换该行范围的新文本")}},
                            {"path", "start_line", "end_line", "new_text"})),
                         .run = with_context<exec_update_file_by_range>, .paths = {kPath}});
    // `path` is the existing parent folder, not the folder to be made, so it is a Target here; the
    // new folder's name is a separate argument and not listed in `paths`.
    t.push_back(ToolRow{.definition = tool("create_directory", true, "在指定路径下创建新目录。路径必须在用户已授权的目录内。",
                     schema({{"path", prop("string", "父目录路径")}, {"name", prop("string", "新目录名称")}}, {"path", "name"})),
                         .run = with_context<exec_create_directory>, .paths = {kPath}});
    t.push_back(ToolRow{.definition = tool("delete_entry", true, "删除指定的文件或目录（目录会递归删除）。路径必须在用户已授权的目录内，且不能删除授权根目录本身。",
                     schema({{"path", prop("string", "要删除的文件或目录路径")}}, {"path"})),
                         .run = with_context<exec_delete_entry>, .paths = {kPath}});
    // Both ends of the move are listed, so that the source and the destination each count as a
    // path of the call.
    t.push_back(ToolRow{.definition = tool("move_entry", true, "移动或重命名文件/目录。源路径和目标路径都必须在用户已授权的目录内。",
                     schema({{"source", prop("string", entry_source)}, {"destination", prop("string", entry_destination)}},
                            {"source", "destination"})),
                         .run = with_context<exec_move_entry>, .paths = {kSource, kDestination}});
    t.push_back(ToolRow{.definition = tool("copy_entry", true, "复制文件或目录到目标位置。源路径和目标路径都必须在用户已授权的目录内。",
                     schema({{"source", prop("string", entry_source)}, {"destination", prop("string", entry_destination)}},
                            {"source", "destination"})),
                         .run = with_context<exec_copy_entry>, .paths = {kSource, kDestination}});
    // Has a rule as well as the flag, since what a command does can be judged only from its text.
    // The working directory has a kind of its own because it is optional and is where the command
    // starts, not something it acts on.
    t.push_back(ToolRow{.definition = tool("run_command", true,
                     "在用户电脑上执行 Shell 命令。命令会在默认 shell 中执行，有 30 秒超时限制。若未传 working_directory，则默认使用当前会话工作目录。请谨慎使用，避免执行危险命令。",
                     schema({{"command", prop("string", "要执行的 shell 命令")},
                             {"working_directory", prop("string", "命令的工作目录（可选，默认为用户主目录）")}},
                            {"command"})),
                         .run = with_context<exec_run_command>,
                         .paths = {{"working_directory", PathArgument::WorkingDirectory}},
                         .approval = ApprovalRule::ShellCommand});
    t.push_back(ToolRow{.definition = tool("write_clipboard", true, "将文本内容写入系统剪贴板。", schema({{"text", prop("string", "要写入剪贴板的文本")}}, {"text"})),
                         .run = with_args<exec_write_clipboard>});
    t.push_back(ToolRow{.definition = tool("mac_open_app", true, "激活指定 macOS 应用（将其切到前台）。仅支持 macOS。",
                     schema({{"app_name", prop("string", "应用名称，例如 Finder、Safari、Notes")}}, {"app_name"})),
                         .run = with_args<exec_mac_open_app>, .offer = ToolOffer::NeedsOsascript});
    t.push_back(ToolRow{.definition = tool("mac_click_menu_item", true, "点击指定 macOS 应用的菜单项。仅支持 macOS，且需要系统允许辅助功能权限。",
                     schema({{"app_name", prop("string", app_example)},
                             {"menu_name", prop("string", menu_example)},
                             {"item_name", prop("string", "菜单项名称，例如 New Tab、Preferences...")}},
                            {"app_name", "menu_name", "item_name"})),
                         .run = with_args<exec_mac_click_menu_item>, .offer = ToolOffer::NeedsOsascript});
    // The allowed modifiers are given twice, in the description and as the enum of the list's
    // elements; a change has to be made in both.
    t.push_back(ToolRow{.definition = tool(
        "mac_send_keystroke", true,
        "向当前应用发送键盘输入，支持可选修饰键（command/option/control/shift）。仅支持 macOS，且需要系统允许辅助功能权限。",
        schema({{"text", prop("string", "要输入的文本内容")},
                {"app_name", prop("string", "可选。先激活该应用再发送按键")},
                {"modifiers", with(prop("array", "可选修饰键列表。允许值：command, option, control, shift"), "items",
                                   Json{{"type", "string"}, {"enum", {"command", "option", "control", "shift"}}})}},
               {"text"})),
                         .run = with_args<exec_mac_send_keystroke>, .offer = ToolOffer::NeedsOsascript});
    // The default of 5 is in the schema and the text, the ceiling of 10 in the text alone.
    t.push_back(ToolRow{.definition = tool("web_search", false, "搜索互联网获取信息。返回搜索结果列表，包含标题、URL 和摘要。适用于查找最新信息、技术文档、新闻等。",
                     schema({{"query", prop("string", "搜索关键词")},
                             {"max_results", with(prop("integer", "最大返回结果数（默认 5，最大 10）"), "default", 5)}},
                            {"query"})),
                         .run_by = ToolRun::WebSearch, .offer = ToolOffer::WebSearchSwitch});
    // The limit is taken from kWebFetchMaxChars, so the text follows when the constant changes.
    // The string is a named local because tool() takes a pointer into it, which has to stay valid
    // during the call.
    const std::string fetch_text =
        "抓取指定 URL 的网页内容并转换为 Markdown 格式。用于获取搜索结果中某个页面的详细内容。返回内容最多 " +
        std::to_string(kWebFetchMaxChars) + " 字符。";
    // Unlike web_search this row has an approval rule, since here the model picks the address that
    // is contacted.
    t.push_back(ToolRow{.definition = tool("web_fetch", false, fetch_text.c_str(),
                     schema({{"url", prop("string", "要抓取的网页 URL")}}, {"url"})),
                         .run_by = ToolRun::WebFetch, .approval = ApprovalRule::LocalFetch, .offer = ToolOffer::WebSearchSwitch});
    // One element of the plan list, with all three fields required. Three bare strings in braces
    // make a JSON array, as `enum` needs; an object would take pairs.
    Json todo_item = schema({{"id", prop("string", "任务唯一标识")},
                             {"content", prop("string", "任务描述")},
                             {"status", with(prop("string", "任务状态"), "enum", Json{"pending", "in_progress", "completed"})}},
                            {"id", "content", "status"});
    // The one row that sets both run_by and run: the call belongs to the plan list, and
    // write_todos_result turns its outcome into a tool result. It is also the only one marked
    // plan_mode_only.
    t.push_back(ToolRow{.definition = tool("write_todos", false,
                     "创建和管理结构化的任务列表，用于跟踪复杂多步骤任务的进度。每个任务有 id、内容和状态（pending/in_progress/completed）。在执行复杂任务时使用此工具来规划和追踪进度。",
                     schema({{"todos", with(prop("array", "任务列表"), "items", todo_item)}}, {"todos"})),
                         .run_by = ToolRun::PlanList,
                         .run = write_todos_result,
                         .plan_mode_only = true,
                         .offered_to_pets = false});
    // Two bare strings in braces are still an array, not a key with its value, because neither of
    // them is itself a pair.
    t.push_back(ToolRow{.definition = tool(
        "execute_code", false,
        "在安全沙箱中执行代码。支持 JavaScript（内置，即时执行）和 Python（内置 Pyodide 运行时，离线可用，只有 Python 标准库：不能下载或安装任何包，numpy/pandas/matplotlib 等第三方库都不可用，也不能生成图片）。用于数据处理、计算等。代码在隔离环境中运行，无法访问文件系统和网络。使用 console.log (JS) 或 print (Python) 输出结果。",
        schema({{"language", with(prop("string", "编程语言：javascript（内置，即时执行）或 python（内置运行时，仅标准库）"), "enum",
                                  Json{"javascript", "python"})},
                {"code", prop("string", "要执行的代码")}},
               {"language", "code"})),
                         .run_by = ToolRun::Sandbox, .offer = ToolOffer::SandboxSwitch});
    // The question is meant for the user, so the tool is not offered to pets. The five types are
    // explained in the description and repeated in the enum, and the two have to be kept in step.
    t.push_back(ToolRow{.definition = tool(
        "ask_clarification", false,
        "当用户的请求不够清晰、缺少关键信息、存在歧义或有多种可行方案时，使用此工具向用户提问以获取澄清。在开始执行任务之前，先确认理解是否正确。",
        schema({{"question", prop("string", "要向用户提出的澄清问题")},
                {"clarification_type",
                 with(prop("string",
                           "澄清类型：missing_info=缺少信息, ambiguous_requirement=需求模糊, approach_choice=方案选择, risk_confirmation=风险确认, suggestion=建议确认"),
                      "enum", Json{"missing_info", "ambiguous_requirement", "approach_choice", "risk_confirmation", "suggestion"})},
                {"context", prop("string", "可选，为什么需要澄清的背景说明")},
                {"options", with(prop("array", "可选，提供给用户的选项列表（适用于 approach_choice 和 suggestion 类型）"), "items",
                                 Json{{"type", "string"}})}},
               {"question", "clarification_type"})),
                         .run_by = ToolRun::Clarification, .offered_to_pets = false});
    return t;
}

}  // namespace

// Built once: the texts and schemas are fixed, and every turn's list and approval check reads them.
const std::vector<ToolRow>& tool_table() {
    // C++ runs this initialisation once even when several threads arrive together. The vector is
    // const and lives until the program exits, so references and row pointers taken from it stay
    // valid.
    static const std::vector<ToolRow> table = build_table();
    return table;
}

// An exact, case-sensitive match. It looks at neither `offer` nor plan_mode_only nor
// offered_to_pets, so finding a row does not mean that the tool was offered in this turn. The
// caller has to check for nullptr, which is the answer to an unknown name.
const ToolRow* find_tool(std::string_view name) {
    for (const ToolRow& row : tool_table())
        if (row.definition.name == name) return &row;
    return nullptr;
}

const std::vector<ToolDefinition>& tool_catalogue() {
    // The lambda is called on the spot so that the finished list can be const. It keeps the
    // table's order, so entry i here belongs to row i there.
    static const std::vector<ToolDefinition> catalogue = [] {
        std::vector<ToolDefinition> out;
        for (const ToolRow& row : tool_table()) out.push_back(row.definition);
        return out;
    }();
    return catalogue;
}

// Returns a copy, which a caller may filter or reorder without touching the shared list;
// tool_catalogue() avoids the copy for those who only read.
std::vector<ToolDefinition> all_tool_definitions() { return tool_catalogue(); }

}  // namespace tools
