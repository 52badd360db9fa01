// Catalogue, tool lists and dispatch.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "support/test_env.hpp"
#include "tools/fake_programs.hpp"
#include "tools/tools.hpp"

namespace {

using app::Json;

// The catalogue as its specification lists it, written out independently of the program's own
// table: name, approval, description and parameter rows.
struct Prop {
    const char* name;
    const char* type;
    const char* description;
    // Further schema keys, such as minimum 0 and maximum 5000 for a wait time. They are copied
    // after type and description, so a repeated key would replace the earlier value.
    Json extra = Json::object();
};

Json schema(const std::vector<Prop>& props, const std::vector<const char*>& required) {
    // Starting from an explicit object makes a tool without parameters dump its properties as {}
    // and not as null.
    Json p = Json::object();
    for (const auto& prop : props) {
        Json s = {{"type", prop.type}, {"description", prop.description}};
        for (auto& [k, v] : prop.extra.items()) s[k] = v;
        p[prop.name] = s;
    }
    Json out = {{"type", "object"}, {"properties", p}};
    // The key is left out when nothing is required, so take_screenshot, whose five parameters are
    // all optional, has no "required" at all instead of an empty list.
    if (!required.empty()) out["required"] = required;
    return out;
}

// Builds the expected side of the byte comparison. A change to a name, description, approval flag
// or schema in the program has to be repeated here by hand, or the golden test fails.
Json golden_catalogue() {
    // These two descriptions are shared by mac_list_menu_items and mac_click_menu_item. The other
    // two tools that take an app_name word it differently and spell it out in their own rows.
    const char* app = "应用名称，例如 Finder、Safari、Xcode";
    const char* menu = "菜单栏名称，例如 File、Edit、Window（需与系统语言一致）";
    // Describes one element of update_file's edits array. replace_all is declared but not listed
    // as required, which is what makes it optional to the model.
    Json edits_item = schema({{"old_text", "string", "要匹配并替换的原始文本片段（必须非空）"},
                              {"new_text", "string", "替换后的新文本片段"},
                              {"replace_all", "boolean", "可选。true 时替换该片段的全部命中；默认 false（只允许替换 1 处）"}},
                             {"old_text", "new_text"});
    // Describes one element of the write_todos array, where all three fields are required and
    // status is limited to the three listed words.
    Json todos_item = schema({{"id", "string", "任务唯一标识"},
                              {"content", "string", "任务描述"},
                              {"status", "string", "任务状态", {{"enum", {"pending", "in_progress", "completed"}}}}},
                             {"id", "content", "status"});
    struct Entry {
        const char* name;
        bool approval;
        const char* description;
        Json parameters;
    };
    // The order of the rows is part of the expectation. The first twelve need no approval, the
    // next twelve do, and the last five do not; a row inserted in the middle also shifts the fixed
    // positions that other tests use, such as 19 for run_command.
    std::vector<Entry> entries = {
        {"list_directory", false, "列出指定目录下的文件和子目录。返回每个条目的名称、类型（file/folder）、大小和修改时间。路径必须在用户已授权的目录内。",
         schema({{"path", "string", "要列出内容的目录路径，支持 ~ 表示用户目录"}}, {"path"})},
        {"read_file", false, "读取指定文件的文本内容。仅支持文本文件，最大 2MB。路径必须在用户已授权的目录内。",
         schema({{"path", "string", "要读取的文件路径"}}, {"path"})},
        {"get_file_info", false, "获取文件或目录的元信息：大小、修改时间、是否为目录、权限等。路径必须在用户已授权的目录内。",
         schema({{"path", "string", "文件或目录路径"}}, {"path"})},
        {"read_clipboard", false, "读取系统剪贴板中的文本内容。", schema({}, {})},
        {"get_system_info", false, "获取当前电脑的系统信息：操作系统、CPU、内存、磁盘使用情况、主机名等。", schema({}, {})},
        {"take_screenshot", false,
         "截取当前屏幕并返回截图路径。默认保存到临时目录；可选在截图前最小化指定应用（仅 macOS），并执行 OCR 提取屏幕文字，方便模型读取界面信息。",
         schema({{"path", "string", "可选，截图输出路径（建议 .png）。不传则保存到临时目录。"},
                 {"extract_text", "boolean", "可选，是否执行 OCR 文本提取（默认 true）。"},
                 {"minimize_app_before_capture", "boolean", "可选，是否在截图前先最小化应用（仅 macOS，默认 false）。"},
                 {"minimize_app_name", "string", "可选，要最小化的应用名称（仅 macOS）。不传时默认最小化当前前台应用。"},
                 {"wait_ms_after_minimize", "integer", "可选，最小化后等待毫秒数（0-5000，默认 300）。", {{"minimum", 0}, {"maximum", 5000}}}},
                {})},
        {"mac_get_frontmost_app", false, "获取当前位于前台（正在聚焦）的 macOS 应用名称。仅支持 macOS。", schema({}, {})},
        {"mac_list_menu_items", false,
         "读取指定 macOS 应用某个菜单栏项下的菜单项名称（例如 File/Edit）。仅支持 macOS，且需要系统允许辅助功能权限。",
         schema({{"app_name", "string", app}, {"menu_name", "string", menu}}, {"app_name", "menu_name"})},
        {"list_skills", false, "列出当前已安装的 Agent Skills（技能）及其用途，便于选择要加载的技能。", schema({}, {})},
        {"load_skill", false, "加载已安装技能的完整指令内容。参数 skill 支持技能名、显示名或插件 ID。",
         schema({{"skill", "string", "技能名（如 document-processor）、显示名（如 文档处理器）或插件 ID"}}, {"skill"})},
        {"call_pet", false,
         "召唤已配置的宠物子 Agent 执行独立子任务。通过 pet_id 选择宠物，pet 会在独立上下文中处理 task，并返回文本结果。",
         schema({{"pet_id", "string", "宠物 ID（在设置-宠物 Agent 中配置，例如 fox_scout）"},
                 {"task", "string", "交给宠物执行的具体子任务"},
                 {"context", "string", "可选，补充给宠物的上下文信息（如主任务目标、约束、输出格式）"}},
                {"pet_id", "task"})},
        {"read_character_memory_detail", false,
         "读取当前聊天对象的子记忆详情。系统提示词中已注入记忆索引（index.md），当你需要某条记忆的完整内容时，通过 slug 调用此工具获取。",
         schema({{"slug", "string", "记忆条目的 slug 标识（对应索引中 ## 后的名称）"}}, {"slug"})},
        {"write_file", true, "将文本内容写入指定文件。如果文件不存在则创建，如果已存在则覆盖。路径必须在用户已授权的目录内。",
         schema({{"path", "string", "要写入的文件路径"}, {"content", "string", "要写入的文本内容"}}, {"path", "content"})},
        {"update_file", true,
         "对已有文本文件执行增量编辑。按 edits 中的 old_text -> new_text 精确替换；默认每条只替换 1 处，若命中多处会报错（除非 replace_all=true）。",
         schema({{"path", "string", "要增量编辑的目标文件路径（文件必须已存在）"},
                 {"edits", "array", "按顺序执行的增量编辑列表", {{"minItems", 1}, {"items", edits_item}}}},
                {"path", "edits"})},
        {"update_file_by_range", true, "按行号范围增量编辑已有文本文件。将 [start_line, end_line]（含端点）整段替换为 new_text。",
         schema({{"path", "string", "目标文件路径（文件必须已存在）"},
                 {"start_line", "integer", "起始行号（从 1 开始，包含）", {{"minimum", 1}}},
                 {"end_line", "integer", "结束行号（从 1 开始，包含）", {{"minimum", 1}}},
                 {"new_text", "string", "用于替换该行范围的新文本"}},
                {"path", "start_line", "end_line", "new_text"})},
        {"create_directory", true, "在指定路径下创建新目录。路径必须在用户已授权的目录内。",
         schema({{"path", "string", "父目录路径"}, {"name", "string", "新目录名称"}}, {"path", "name"})},
        {"delete_entry", true, "删除指定的文件或目录（目录会递归删除）。路径必须在用户已授权的目录内，且不能删除授权根目录本身。",
         schema({{"path", "string", "要删除的文件或目录路径"}}, {"path"})},
        {"move_entry", true, "移动或重命名文件/目录。源路径和目标路径都必须在用户已授权的目录内。",
         schema({{"source", "string", "源文件/目录路径"}, {"destination", "string", "目标路径（完整路径，包含文件名）"}},
                {"source", "destination"})},
        {"copy_entry", true, "复制文件或目录到目标位置。源路径和目标路径都必须在用户已授权的目录内。",
         schema({{"source", "string", "源文件/目录路径"}, {"destination", "string", "目标路径（完整路径，包含文件名）"}},
                {"source", "destination"})},
        {"run_command", true,
         "在用户电脑上执行 Shell 命令。命令会在默认 shell 中执行，有 30 秒超时限制。若未传 working_directory，则默认使用当前会话工作目录。请谨慎使用，避免执行危险命令。",
         schema({{"command", "string", "要执行的 shell 命令"}, {"working_directory", "string", "命令的工作目录（可选，默认为用户主目录）"}},
                {"command"})},
        {"write_clipboard", true, "将文本内容写入系统剪贴板。", schema({{"text", "string", "要写入剪贴板的文本"}}, {"text"})},
        {"mac_open_app", true, "激活指定 macOS 应用（将其切到前台）。仅支持 macOS。",
         schema({{"app_name", "string", "应用名称，例如 Finder、Safari、Notes"}}, {"app_name"})},
        {"mac_click_menu_item", true, "点击指定 macOS 应用的菜单项。仅支持 macOS，且需要系统允许辅助功能权限。",
         schema({{"app_name", "string", app}, {"menu_name", "string", menu}, {"item_name", "string", "菜单项名称，例如 New Tab、Preferences..."}},
                {"app_name", "menu_name", "item_name"})},
        {"mac_send_keystroke", true,
         "向当前应用发送键盘输入，支持可选修饰键（command/option/control/shift）。仅支持 macOS，且需要系统允许辅助功能权限。",
         schema({{"text", "string", "要输入的文本内容"},
                 {"app_name", "string", "可选。先激活该应用再发送按键"},
                 {"modifiers", "array", "可选修饰键列表。允许值：command, option, control, shift",
                  {{"items", {{"type", "string"}, {"enum", {"command", "option", "control", "shift"}}}}}}},
                {"text"})},
        {"web_search", false, "搜索互联网获取信息。返回搜索结果列表，包含标题、URL 和摘要。适用于查找最新信息、技术文档、新闻等。",
         schema({{"query", "string", "搜索关键词"}, {"max_results", "integer", "最大返回结果数（默认 5，最大 10）", {{"default", 5}}}},
                {"query"})},
        {"web_fetch", false,
         "抓取指定 URL 的网页内容并转换为 Markdown 格式。用于获取搜索结果中某个页面的详细内容。返回内容最多 8192 字符。",
         schema({{"url", "string", "要抓取的网页 URL"}}, {"url"})},
        {"write_todos", false,
         "创建和管理结构化的任务列表，用于跟踪复杂多步骤任务的进度。每个任务有 id、内容和状态（pending/in_progress/completed）。在执行复杂任务时使用此工具来规划和追踪进度。",
         schema({{"todos", "array", "任务列表", {{"items", todos_item}}}}, {"todos"})},
        {"execute_code", false,
         "在安全沙箱中执行代码。支持 JavaScript（内置，即时执行）和 Python（内置 Pyodide 运行时，离线可用，只有 Python 标准库：不能下载或安装任何包，numpy/pandas/matplotlib 等第三方库都不可用，也不能生成图片）。用于数据处理、计算等。代码在隔离环境中运行，无法访问文件系统和网络。使用 console.log (JS) 或 print (Python) 输出结果。",
         schema({{"language", "string", "编程语言：javascript（内置，即时执行）或 python（内置运行时，仅标准库）", {{"enum", {"javascript", "python"}}}},
                 {"code", "string", "要执行的代码"}},
                {"language", "code"})},
        {"ask_clarification", false,
         "当用户的请求不够清晰、缺少关键信息、存在歧义或有多种可行方案时，使用此工具向用户提问以获取澄清。在开始执行任务之前，先确认理解是否正确。",
         schema({{"question", "string", "要向用户提出的澄清问题"},
                 {"clarification_type", "string",
                  "澄清类型：missing_info=缺少信息, ambiguous_requirement=需求模糊, approach_choice=方案选择, risk_confirmation=风险确认, suggestion=建议确认",
                  {{"enum", {"missing_info", "ambiguous_requirement", "approach_choice", "risk_confirmation", "suggestion"}}}},
                 {"context", "string", "可选，为什么需要澄清的背景说明"},
                 {"options", "array", "可选，提供给用户的选项列表（适用于 approach_choice 和 suggestion 类型）", {{"items", {{"type", "string"}}}}}},
                {"question", "clarification_type"})},
    };
    // The keys written for each row must match those of dump_catalogue in name and order, since
    // the two results are compared as text.
    Json out = Json::array();
    for (const auto& e : entries)
        out.push_back({{"name", e.name}, {"requires_approval", e.approval}, {"description", e.description}, {"parameters", e.parameters}});
    return out;
}

// Reads the program's real definitions into the same shape as golden_catalogue, keeping the order
// in which they are returned.
Json dump_catalogue() {
    Json out = Json::array();
    for (const auto& t : tools::all_tool_definitions())
        out.push_back({{"name", t.name}, {"requires_approval", t.requires_approval}, {"description", t.description}, {"parameters", t.parameters}});
    return out;
}

// Keeps the order of the list, so a comparison against the result checks the sequence of tools as
// well as their presence.
std::vector<std::string> names(const std::vector<tools::ToolDefinition>& list) {
    std::vector<std::string> out;
    for (const auto& t : list) out.push_back(t.name);
    return out;
}

}  // namespace

TEST(Catalogue, GoldenDumpIsByteExact) {
    std::string expected = golden_catalogue().dump(2);
    // The expected text goes through a file in the test home and is read back for the comparison,
    // so both sides end up as plain strings written with an indent of 2.
    testing_rig::write_file(testing_rig::home() / "tool_catalogue.golden.json", expected);
    EXPECT_EQ(dump_catalogue().dump(2), testing_rig::read_file(testing_rig::home() / "tool_catalogue.golden.json"));
    auto list = tools::all_tool_definitions();
    // An assertion and not an expectation, because the index ranges below mean nothing if the
    // number of tools has changed.
    ASSERT_EQ(list.size(), 29u);
    // The range 12 to 23 runs from write_file to mac_send_keystroke. The check works both ways: a
    // tool inside it without approval fails, and so does one outside it that asks.
    for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].requires_approval, i >= 12 && i <= 23) << list[i].name;
}

TEST(Catalogue, ModesSwitchesAndFormats) {
    FakePrograms fakes;
    // Without an osascript to find, the five mac_ tools would drop out and each full count below
    // would be five lower.
    fakes.add("osascript", "exit 0");
    auto all = tools::resolve_tool_definitions(tools::ToolAccessMode::All);
    // No configuration has been written by this test yet, so the full 29 also shows that web
    // search and the sandbox are on by default.
    EXPECT_EQ(all.size(), 29u);
    // The two switches together remove web_search, web_fetch and execute_code, which takes 29 down
    // to 26.
    testing_rig::write_file(testing_rig::vexalo_root() / "config.toml",
                            "[general]\nweb_search_enabled = false\nsandbox_enabled = false\n");
    EXPECT_EQ(tools::resolve_tool_definitions(tools::ToolAccessMode::All).size(), 26u);
    // This function returns its one wrapping record even for a mode without tools, with an empty
    // declaration list inside. turn_tool_offer, tested further down, returns an empty list in that
    // case.
    EXPECT_EQ(Json(tools::tools_for_gemini_filtered(tools::ToolAccessMode::None)).dump(), R"([{"functionDeclarations":[]}])");
    // These are the tools that need no approval, in catalogue order: the twelve at the front, then
    // write_todos and ask_clarification. The other three of the last group are switched off here.
    std::vector<std::string> read_only = {"list_directory", "read_file", "get_file_info", "read_clipboard", "get_system_info",
                                          "take_screenshot", "mac_get_frontmost_app", "mac_list_menu_items", "list_skills",
                                          "load_skill", "call_pet", "read_character_memory_detail", "write_todos",
                                          "ask_clarification"};
    EXPECT_EQ(names(tools::resolve_tool_definitions(tools::ToolAccessMode::ReadOnly)), read_only);

    // Replacing the file takes effect on the next call, so the switches are read again each time
    // the tools are resolved. A key that is missing counts as on.
    testing_rig::write_file(testing_rig::vexalo_root() / "config.toml", "[general]\n");
    auto ro = names(tools::resolve_tool_definitions(tools::ToolAccessMode::ReadOnly));
    // Fourteen plus the three tools that came back. It is an assertion because the positions below
    // would be out of range in a shorter list.
    ASSERT_EQ(ro.size(), 17u);
    // Position 12 is the first place after the twelve leading read-only tools, so the returning
    // tools are put back at their catalogue position and not added at the end.
    EXPECT_EQ(ro[12], "web_search");
    EXPECT_EQ(ro[15], "execute_code");

    auto openai = tools::tools_for_openai_filtered(tools::ToolAccessMode::All);
    EXPECT_EQ(openai[0]["type"], "function");
    EXPECT_EQ(openai[0]["function"]["name"], "list_directory");
    // Approval is the program's own concern and must not leak into the record sent to the model.
    EXPECT_FALSE(openai[0]["function"].contains("requires_approval"));
    auto anthropic = tools::tools_for_anthropic_filtered(tools::ToolAccessMode::All);
    // The full list keeps the catalogue's order, where run_command is the twentieth row, so its
    // index is 19.
    EXPECT_EQ(anthropic[19]["name"], "run_command");
    EXPECT_EQ(anthropic[19]["input_schema"]["required"], Json({"command"}));
    auto gemini = tools::tools_for_gemini_filtered(tools::ToolAccessMode::All);
    // Gemini takes all tools inside a single record, so the number of tools is the length of
    // functionDeclarations and not the length of the outer list.
    ASSERT_EQ(gemini.size(), 1u);
    EXPECT_EQ(gemini[0]["functionDeclarations"].size(), 29u);
}

TEST(Catalogue, ApplicationControlToolsAreOfferedOnlyWithOsascriptOnPath) {
    // Listed in catalogue order with the two read-only tools first; the last check of this test
    // relies on that when it takes the first two entries.
    const std::vector<std::string> mac = {"mac_get_frontmost_app", "mac_list_menu_items", "mac_open_app",
                                          "mac_click_menu_item", "mac_send_keystroke"};
    auto offered_mac = [&](tools::ToolAccessMode mode) {
        std::vector<std::string> out;
        for (const auto& t : tools::resolve_tool_definitions(mode))
            if (t.name.starts_with("mac_")) out.push_back(t.name);
        return out;
    };
    {
        const char* old = std::getenv("PATH");
        // The value has to be copied before setenv runs, because the pointer from getenv may not
        // survive the change.
        std::string saved = old ? old : "";
        std::filesystem::create_directories(testing_rig::home() / "empty-bin");
        // PATH names a directory that exists but holds no programs. The fake is created only after
        // this block, so it cannot supply osascript here.
        setenv("PATH", (testing_rig::home() / "empty-bin").c_str(), 1);
        EXPECT_TRUE(offered_mac(tools::ToolAccessMode::All).empty());
        // 29 tools less the five for application control leaves 24, which shows that the wire-form
        // functions apply the same filter as resolve_tool_definitions.
        EXPECT_EQ(tools::tools_for_gemini_filtered(tools::ToolAccessMode::All)[0]["functionDeclarations"].size(), 24u);
        // PATH is restored before FakePrograms is created, so the second half runs with the
        // environment the test started with.
        setenv("PATH", saved.c_str(), 1);
    }
    FakePrograms fakes;
    fakes.add("osascript", "exit 0");
    EXPECT_EQ(offered_mac(tools::ToolAccessMode::All), mac);
    // Read-only mode keeps just the tools that need no approval, here mac_get_frontmost_app and
    // mac_list_menu_items.
    EXPECT_EQ(offered_mac(tools::ToolAccessMode::ReadOnly), std::vector<std::string>(mac.begin(), mac.begin() + 2));
}

TEST(Dispatch, RefusalsAndEngineRunTools) {
    // An empty string is not valid JSON, so it fails at parsing and is not treated as an empty set
    // of arguments.
    auto r = tools::execute_tool("list_directory", "");
    EXPECT_FALSE(r.success);
    EXPECT_TRUE(r.error->starts_with("解析工具参数失败: "));
    EXPECT_TRUE(r.output.empty());
    // Names are matched exactly, including case.
    EXPECT_EQ(*tools::execute_tool("Read_File", "{}").error, "未知工具: Read_File");
    // The name is not trimmed, and the message repeats it as received, hence the two spaces after
    // the colon.
    EXPECT_EQ(*tools::execute_tool(" read_file", "[1]").error, "未知工具:  read_file");
    // The spelling with a leading space, which dispatch does not recognise for read_file above,
    // still asks for approval. A name that is slightly off cannot be used to skip the question.
    EXPECT_TRUE(tools::tool_requires_approval(" run_command"));
    EXPECT_TRUE(tools::tool_requires_approval("run_command"));
    EXPECT_FALSE(tools::tool_requires_approval("read_file"));

    // The first three tools share one wording and the last two another, so the whole message is
    // compared in each case.
    struct Case {
        const char* name;
        const char* error;
    } cases[] = {
        {"execute_code", "execute_code 为异步工具，由 Agent 运行时托管执行"},
        {"web_fetch", "web_fetch 为异步工具，由 Agent 运行时托管执行"},
        {"web_search", "web_search 为异步工具，由 Agent 运行时托管执行"},
        {"ask_clarification", "ask_clarification 由 Agent 运行时托管执行，不支持在通用工具入口直接调用"},
        {"call_pet", "call_pet 由 Agent 运行时托管执行，不支持在通用工具入口直接调用"},
    };
    for (const auto& c : cases) {
        // The empty object lacks arguments these tools require, yet the answer is the refusal, so
        // it does not depend on the arguments being complete.
        auto res = tools::execute_tool(c.name, "{}");
        EXPECT_FALSE(res.success);
        EXPECT_EQ(*res.error, c.error);
    }
    // Application control reaches its executors: their own argument checks answer.
    const Case mac[] = {
        {"mac_open_app", "缺少参数: app_name"},
        {"mac_send_keystroke", "缺少参数: text"},
        {"mac_click_menu_item", "缺少参数: app_name"},
        {"mac_list_menu_items", "缺少参数: app_name"},
    };
    for (const auto& c : mac) {
        // An empty object parses but lacks every required argument. mac_click_menu_item requires
        // three and names app_name, the first. mac_get_frontmost_app is not in the list because it
        // takes no arguments that could be missing.
        auto res = tools::execute_tool(c.name, "{}");
        EXPECT_FALSE(res.success) << c.name;
        EXPECT_EQ(res.error, c.error);
    }
}

TEST(Dispatch, WriteTodos) {
    auto r = tools::execute_tool(
        "write_todos", R"({"todos":[{"id":"1","content":"a","status":"in_progress"},{"id":"2","content":"b","status":"completed"}]})");
    EXPECT_TRUE(r.success);
    // The message counts the total, the tasks in progress and the completed ones. With one task of
    // each of the two states, 2, 1 and 1 are expected.
    EXPECT_EQ(r.output, "任务列表已更新：共 2 项，进行中 1 项，已完成 1 项");
    // The item has an id but neither content nor status, and one incomplete item makes the whole
    // call fail.
    auto bad = tools::execute_tool("write_todos", R"({"todos":[{"id":"1"}]})");
    EXPECT_FALSE(bad.success);
    // Only the prefix is compared, as the remainder describes the parse error itself.
    EXPECT_TRUE(bad.error->starts_with("解析 todos 参数失败: "));
}

TEST(Dispatch, ReadCharacterMemoryDetail) {
    // The slug is trimmed before the check for emptiness, so two spaces count as nothing.
    EXPECT_EQ(*tools::execute_tool("read_character_memory_detail", R"({"slug":"  "})").error, "参数 slug 不能为空");
    // The catalogue text calls index.md the memory index, which is already part of the system
    // prompt. Its name is refused as a slug and not looked up as an entry.
    EXPECT_EQ(*tools::execute_tool("read_character_memory_detail", R"({"slug":"index"})").error, "无效的记忆 slug");
    EXPECT_EQ(*tools::execute_tool("read_character_memory_detail", R"({"slug":"a\u0000b"})").error,
              "参数 slug 不能包含空字符（U+0000）");
    // A well-formed slug without a file gives an error that names it. This has to run before the
    // next step, which creates trip.md.
    auto missing = tools::execute_tool("read_character_memory_detail", R"({"slug":"trip"})");
    EXPECT_EQ(*missing.error, "记忆条目不存在: trip");
    testing_rig::write_file(testing_rig::vexalo_root() / "characters" / "vexalo" / "memory" / "trip.md", "去海边");
    tools::ToolExecutionContext ctx;
    // An empty character id falls back to the vexalo character, which is the directory the file
    // above was written to.
    ctx.character_id = "";
    // The spaces around the slug are removed before the file is looked up, so " trip " finds
    // trip.md.
    auto r = tools::execute_tool("read_character_memory_detail", R"({"slug":" trip "})", ctx);
    EXPECT_TRUE(r.success) << r.error.value_or("");
    EXPECT_EQ(r.output, "去海边");
}

// A row is all the program knows of a tool, so a row that contradicts itself is caught here rather
// than by the first model that calls the tool.
TEST(Table, EveryRowHoldsWhatItsRunAndChecksNeed) {
    std::set<std::string> seen;
    // The row is taken by reference because its address is compared below; a copy would have a
    // different one.
    for (const tools::ToolRow& row : tools::tool_table()) {
        const std::string& name = row.definition.name;
        // insert reports false in second when the name is already in the set, which is how a
        // duplicate row shows up.
        EXPECT_TRUE(seen.insert(name).second) << "twice: " << name;
        // Comparing addresses requires find_tool to return the table's own row, not merely an
        // equal one, and the table to stay in one place between calls.
        EXPECT_EQ(tools::find_tool(name), &row) << name;
        const bool runs_here = row.run_by == tools::ToolRun::Pool || row.run_by == tools::ToolRun::PlanList;
        // The check goes both ways. A Pool or PlanList row without a function would have nothing
        // to call, and a row of another kind must not carry one.
        EXPECT_EQ(row.run != nullptr, runs_here) << name;
        // The row is const, so this lookup cannot create a missing key. Every row therefore has to
        // contain properties, even when the tool takes no parameters and the object is empty.
        const Json& properties = row.definition.parameters["properties"];
        // Each path argument is named by its key, and that key must exist in the schema the model
        // sees. A misspelt key would point at an argument that no call is told to send.
        for (const tools::PathArgument& argument : row.paths)
            EXPECT_TRUE(properties.contains(argument.key)) << name << " has no argument " << argument.key;
        // A row that sets core_file_refusal must declare at least one path with the Target role.
        // The reverse is not demanded: a row may have a target and no refusal text.
        if (row.core_file_refusal != nullptr) {
            const bool has_target = std::any_of(
                row.paths.begin(), row.paths.end(),
                [](const tools::PathArgument& a) { return a.role == tools::PathArgument::Target; });
            EXPECT_TRUE(has_target) << name;
        }
        // A shell command always asks in the modes that ask.
        if (row.approval == tools::ApprovalRule::ShellCommand) {
            EXPECT_TRUE(row.definition.requires_approval) << name;
        }
    }
    // Lookup is exact here too, and both an unknown and an empty name give a null pointer, which
    // callers have to check for.
    EXPECT_EQ(tools::find_tool("Read_File"), nullptr);
    EXPECT_EQ(tools::find_tool(""), nullptr);
}

// The turn's offer: the plan list's tool only in plan mode, in each protocol's wire form; nothing at
// all for a turn without tools.
TEST(Table, TurnOfferLeavesThePlanListToPlanMode) {
    // The counts in the table include the five mac_ tools, so an osascript must be found while the
    // offers are built.
    FakePrograms fakes;
    fakes.add("osascript", "exit 0");
    using config::types::ApiProtocol;
    // Collects tool names from any of the three wire forms, so the checks below need not know the
    // protocol. The form is recognised by its keys: functionDeclarations for Gemini, function for
    // OpenAI, and otherwise a name at the top level for Anthropic.
    auto offered = [](const std::vector<Json>& offer) {
        std::vector<std::string> out;
        for (const Json& t : offer) {
            if (t.contains("functionDeclarations")) {
                // One Gemini record yields many names, so the length of the result is the number
                // of tools, which the length of the offer is not.
                for (const Json& d : t["functionDeclarations"]) out.push_back(d["name"].get<std::string>());
            } else if (t.contains("function")) {
                out.push_back(t["function"]["name"].get<std::string>());
            } else {
                out.push_back(t["name"].get<std::string>());
            }
        }
        return out;
    };
    struct Case {
        ApiProtocol protocol;
        tools::ToolAccessMode mode;
        bool plan_mode;
        // The number of tools, not of records: 29 in full mode and 17 in read-only mode, each one
        // lower outside plan mode, which gives 28 and 16.
        std::size_t count;
        bool todos;
    } cases[] = {
        {ApiProtocol::OpenAI, tools::ToolAccessMode::All, true, 29, true},
        {ApiProtocol::OpenAI, tools::ToolAccessMode::All, false, 28, false},
        {ApiProtocol::Anthropic, tools::ToolAccessMode::ReadOnly, false, 16, false},
        {ApiProtocol::Anthropic, tools::ToolAccessMode::ReadOnly, true, 17, true},
        {ApiProtocol::Gemini, tools::ToolAccessMode::All, false, 28, false},
        {ApiProtocol::Gemini, tools::ToolAccessMode::ReadOnly, true, 17, true},
    };
    for (const Case& c : cases) {
        const std::vector<Json> offer = tools::turn_tool_offer(c.protocol, c.mode, c.plan_mode);
        const std::vector<std::string> names_offered = offered(offer);
        EXPECT_EQ(names_offered.size(), c.count) << static_cast<int>(c.protocol) << c.plan_mode;
        // Counting, instead of merely searching, also catches an offer that lists the tool twice.
        EXPECT_EQ(std::count(names_offered.begin(), names_offered.end(), "write_todos"), c.todos ? 1 : 0);
        if (c.protocol == ApiProtocol::Gemini) {
            EXPECT_EQ(offer.size(), 1u);
        }
        // In plan mode the offer is the mode's whole list as written for that protocol.
        std::vector<Json> full =
            tools::tools_in_wire_form(c.protocol, tools::resolve_tool_definitions(c.mode));
        // Outside plan mode the same records, byte for byte and in order, less only the plan list's.
        if (!c.plan_mode) {
            for (Json& t : full)
                if (t.contains("functionDeclarations")) {
                    // For Gemini the tool sits inside the shared record, so the declarations are
                    // copied without it and the record itself stays.
                    Json kept = Json::array();
                    for (const Json& d : t["functionDeclarations"])
                        if (d["name"] != "write_todos") kept.push_back(d);
                    t["functionDeclarations"] = kept;
                }
            // This removes the separate records of the other two protocols. A Gemini record has
            // neither key, so the lookup falls back to null, which never equals the name, and the
            // record is kept.
            std::erase_if(full, [](const Json& t) {
                return (t.contains("function") ? t["function"]["name"] : t.value("name", Json())) == "write_todos";
            });
        }
        // Both lists are wrapped into one Json value and compared as text, so a changed order
        // fails as well as a changed record.
        EXPECT_EQ(Json(offer).dump(), Json(full).dump());
    }
    // Plan mode is passed as true on purpose, to show that it does not bring write_todos into a
    // turn without tools. For Gemini the result is an empty list, not a record with empty
    // declarations.
    for (ApiProtocol protocol : {ApiProtocol::OpenAI, ApiProtocol::Anthropic, ApiProtocol::Gemini})
        EXPECT_TRUE(tools::turn_tool_offer(protocol, tools::ToolAccessMode::None, true).empty());
}
