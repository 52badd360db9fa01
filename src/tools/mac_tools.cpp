// The AppleScript runner with its permission hint.
#include "tools/mac_tools.hpp"

#include "platform/platform.hpp"
#include "tools/fs_tools.hpp"
#include "tools/runner.hpp"
#include "util/text.hpp"

namespace tools::mac_tools {

// Drives macOS applications by running AppleScript through osascript. Each exec function checks
// and trims its JSON arguments, then passes one of the fixed scripts and the user's texts to
// run_script, which calls run_macos_applescript. The texts travel as program arguments and are not
// pasted into the script source. An error raised in a script comes back as a non-zero exit code,
// gets a permission hint where the wording suits, and becomes a failed ToolResult. On success the
// trimmed output is the answer or is formatted into one.
util::Result<std::string> run_macos_applescript(const std::string& script,
                                                const std::vector<std::string>& args,
                                                std::chrono::nanoseconds limit) {
    platform::ProgramStart start{"osascript", {"-l", "AppleScript", "-e", script}, std::nullopt};
    start.desktop_helper = true;
    // osascript hands whatever follows the script to its "on run argv" handler, so the order of
    // args fixes which item is which: args[0] is item 1.
    for (const auto& a : args) start.args.push_back(a);
    // No cancel flag is given, so a run ends by itself or at the time limit.
    auto run = VX_TRY_PREFIXED("AppleScript 执行失败: ",
                               tools::run_command_with_timeout_and_cancel(start, limit, nullptr));
    if (run.exit_code != 0) {
        std::string detail = util::trim_copy(run.stderr_text);
        // Standard error comes first, then standard output, then the bare exit code, so the
        // message has some detail even when the script printed nothing.
        if (detail.empty()) detail = util::trim_copy(run.stdout_text);
        if (detail.empty()) detail = "退出码: " + std::to_string(run.exit_code);
        return util::err("AppleScript 执行失败: " + enrich_macos_permission_hint(detail));
    }
    return util::trim_copy(run.stdout_text);
}

// Searches a lower-cased copy, so new markers have to be written in lower case. The text itself is
// returned unchanged, with the hint on a line of its own; one hit is enough, and the hint is added
// once.
std::string enrich_macos_permission_hint(const std::string& text) {
    std::string lower = util::ascii_lower(text);
    for (const char* marker : {"not authorized", "assistive access", "not allowed", "(-1743)", "(-1719)"}) {
        if (lower.find(marker) != std::string::npos)
            return text + "\n请在「系统设置 > 隐私与安全性」中为本应用开启“自动化”和“辅助功能”权限后重试。";
    }
    return text;
}

namespace {

using namespace std::chrono_literals;

// Activating an application that is not running starts it. The returned line becomes the tool's
// answer.
constexpr const char* kOpenScript = R"(on run argv
	if (count of argv) is 0 then error "Missing app name."
	set appName to item 1 of argv
	tell application appName to activate
	return "Activated: " & appName
end run)";

// The three arguments are positional: text, application, comma-separated modifiers. An empty
// string stands for an absent one. "command,shift" is split into two names and becomes {command
// down, shift down}; a name outside the four known ones raises an error before anything is typed.
// The previous delimiters are restored after the split, and the short delay gives the activated
// application time to come to the front.
constexpr const char* kKeystrokeScript = R"(on run argv
	if (count of argv) is 0 then error "Missing keystroke text."
	set keyText to item 1 of argv
	set appName to ""
	if (count of argv) > 1 then set appName to item 2 of argv
	set modifierText to ""
	if (count of argv) > 2 then set modifierText to item 3 of argv
	if appName is not "" then
		tell application appName to activate
		delay 0.1
	end if
	set modifierNames to {}
	if modifierText is not "" then
		set previousDelimiters to AppleScript's text item delimiters
		set AppleScript's text item delimiters to ","
		set modifierNames to text items of modifierText
		set AppleScript's text item delimiters to previousDelimiters
	end if
	tell application "System Events"
		if (count of modifierNames) is 0 then
			keystroke keyText
		else
			set modifierList to {}
			repeat with modifierItem in modifierNames
				set modifierName to modifierItem as text
				if modifierName is "command" then
					set end of modifierList to command down
				else if modifierName is "option" then
					set end of modifierList to option down
				else if modifierName is "control" then
					set end of modifierList to control down
				else if modifierName is "shift" then
					set end of modifierList to shift down
				else
					error "Unsupported modifier: " & modifierName
				end if
			end repeat
			keystroke keyText using modifierList
		end if
	end tell
	return "Sent keystroke"
end run)";

// Process, menu and item are each tested before the click, so the error says which of the three
// was not found. Only items directly in the menu are reached, not those of its submenus.
constexpr const char* kClickScript = R"(on run argv
	if (count of argv) < 3 then error "Missing app name, menu bar item, or menu item."
	set appName to item 1 of argv
	set menuName to item 2 of argv
	set itemName to item 3 of argv
	tell application appName to activate
	delay 0.15
	tell application "System Events"
		if not (exists process appName) then error "Target app is not running: " & appName
		tell process appName
			if not (exists menu bar item menuName of menu bar 1) then error "Menu bar item not found: " & menuName
			if not (exists menu item itemName of menu 1 of menu bar item menuName of menu bar 1) then error "Menu item not found: " & itemName
			click menu item itemName of menu 1 of menu bar item menuName of menu bar 1
		end tell
	end tell
	return "Clicked: " & appName & " > " & menuName & " > " & itemName
end run)";

// joinLines puts one item on each line because exec_mac_list_menu_items splits the output at line
// feeds; the two have to change together. "my" is needed to call a handler of the script itself.
constexpr const char* kListScript = R"(on joinLines(theList)
	set previousDelimiters to AppleScript's text item delimiters
	set AppleScript's text item delimiters to linefeed
	set joinedText to theList as text
	set AppleScript's text item delimiters to previousDelimiters
	return joinedText
end joinLines

on run argv
	if (count of argv) < 2 then error "Missing app name or menu bar item."
	set appName to item 1 of argv
	set menuName to item 2 of argv
	tell application appName to activate
	delay 0.15
	tell application "System Events"
		if not (exists process appName) then error "Target app is not running: " & appName
		tell process appName
			if not (exists menu bar 1) then error "Menu bar is not accessible for: " & appName
			if not (exists menu bar item menuName of menu bar 1) then error "Menu bar item not found: " & menuName
			set itemNames to name of every menu item of menu 1 of menu bar item menuName of menu bar 1
		end tell
	end tell
	if (count of itemNames) is 0 then return ""
	return my joinLines(itemNames)
end run)";

// Has no run handler and takes no arguments.
constexpr const char* kFrontmostScript = R"(tell application "System Events"
	set frontApp to first application process whose frontmost is true
	return name of frontApp
end tell)";

// A required text argument: missing or not a JSON string gives "缺少参数: <key>". A text holding
// U+0000 is refused: a program's argument ends at that byte, so the script would see another name.
util::Result<std::string> required_text(const app::Json& args, const char* key) {
    // The pointer stays null when args is no object or lacks the key, so the lookup by key happens
    // only for a key that is there.
    const app::Json* v = args.is_object() && args.contains(key) ? &args[key] : nullptr;
    if (v == nullptr || !v->is_string()) return util::err(std::string("缺少参数: ") + key);
    std::string text = v->get<std::string>();
    if (text.find('\0') != std::string::npos)
        return util::err(std::string("参数 ") + key + " 不能包含空字符（U+0000）");
    return text;
}

// On success the output goes to out and the returned result is an empty ok, from which callers
// take only the success flag. On failure out is left untouched and the result is ready to be
// returned as it is.
ToolResult run_script(const char* script, const std::vector<std::string>& args,
                      std::chrono::nanoseconds limit, std::string& out) {
    auto r = run_macos_applescript(script, args, limit);
    if (!r) return ToolResult::fail(r.error());
    out = std::move(r).value();
    return ToolResult::ok("");
}

}  // namespace

ToolResult exec_mac_open_app(const app::Json& args) {
    auto name = required_text(args, "app_name");
    if (!name) return ToolResult::fail(name.error());
    std::string app = util::trim_copy(*name);
    // Checked after trimming, so a name of blanks alone is refused before a process is started.
    if (app.empty()) return ToolResult::fail("参数 app_name 不能为空");
    std::string out;
    if (auto r = run_script(kOpenScript, {app}, 12s, out); !r.success) return r;
    // The script's own line is preferred; the text built here serves only when the output is
    // empty.
    return ToolResult::ok(out.empty() ? "已激活应用: " + app : out);
}

ToolResult exec_mac_send_keystroke(const app::Json& args) {
    auto text = required_text(args, "text");
    if (!text) return ToolResult::fail(text.error());
    // Text made of blanks alone is refused, so this tool cannot send a single space.
    if (util::is_blank(*text)) return ToolResult::fail("参数 text 不能为空");
    std::string app;
    // The application is optional, and a value that is not a string counts as absent. The
    // keystroke then goes to whichever application is in front. Calling contains is fine here
    // because required_text has already found args to be an object.
    if (args.contains("app_name") && args["app_name"].is_string()) {
        auto name = required_text(args, "app_name");
        if (!name) return ToolResult::fail(name.error());
        app = util::trim_copy(*name);
    }
    auto modifiers = fs_tools::get_mac_modifiers(args, "modifiers");
    if (!modifiers) return ToolResult::fail(modifiers.error());
    std::string joined;
    // Builds the form that kKeystrokeScript splits, for instance "command,shift". No modifiers
    // give an empty string, which the script takes as none.
    for (const std::string& m : *modifiers) {
        if (!joined.empty()) joined += ',';
        joined += m;
    }
    std::string out;
    // The text is typed as given, blanks around it included.
    if (auto r = run_script(kKeystrokeScript, {*text, app, joined}, 10s, out); !r.success) return r;
    return ToolResult::ok(out.empty() ? "已发送按键输入" : out);
}

ToolResult exec_mac_click_menu_item(const app::Json& args) {
    std::vector<std::string> names;
    // The order of the keys is the order of the script's arguments and of names[0] to names[2] in
    // the fallback answer.
    for (const char* key : {"app_name", "menu_name", "item_name"}) {
        auto v = required_text(args, key);
        if (!v) return ToolResult::fail(v.error());
        names.push_back(util::trim_copy(*v));
    }
    // Runs after all three were read, so a missing argument is reported before an empty one.
    for (const std::string& n : names)
        if (n.empty()) return ToolResult::fail("参数 app_name、menu_name、item_name 均不能为空");
    std::string out;
    if (auto r = run_script(kClickScript, names, 12s, out); !r.success) return r;
    return ToolResult::ok(out.empty() ? "已点击菜单项: " + names[0] + " > " + names[1] + " > " + names[2]
                                      : out);
}

ToolResult exec_mac_list_menu_items(const app::Json& args) {
    auto app_arg = required_text(args, "app_name");
    if (!app_arg) return ToolResult::fail(app_arg.error());
    auto menu_arg = required_text(args, "menu_name");
    if (!menu_arg) return ToolResult::fail(menu_arg.error());
    std::string app = util::trim_copy(*app_arg);
    std::string menu = util::trim_copy(*menu_arg);
    if (app.empty() || menu.empty()) return ToolResult::fail("参数 app_name 与 menu_name 不能为空");
    std::string out;
    if (auto r = run_script(kListScript, {app, menu}, 12s, out); !r.success) return r;

    std::vector<std::string> items;
    std::string_view rest(out);
    while (true) {
        std::size_t nl = rest.find('\n');
        // At the last line nl is npos, and substr then takes the rest. For "New\n\nClose" the
        // pieces are "New", an empty one that is dropped, and "Close", giving two items. Empty
        // output passes once and adds nothing.
        std::string_view line = util::trim(rest.substr(0, nl));
        if (!line.empty()) items.emplace_back(line);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    // A menu without items is a valid answer and not a failure.
    if (items.empty()) return ToolResult::ok("应用 " + app + " 的菜单 " + menu + " 当前没有可见菜单项");
    std::string answer = "应用: " + app + "\n菜单: " + menu + "\n共 " + std::to_string(items.size()) + " 项:";
    // Numbering starts at 1, while the index starts at 0.
    for (std::size_t i = 0; i < items.size(); ++i) answer += "\n" + std::to_string(i + 1) + ". " + items[i];
    return ToolResult::ok(std::move(answer));
}

ToolResult exec_mac_get_frontmost_app() {
    std::string out;
    // There is no argument to check here, and the script gets an empty list.
    if (auto r = run_script(kFrontmostScript, {}, 8s, out); !r.success) return r;
    return ToolResult::ok(out.empty() ? "未检测到前台应用" : "当前前台应用: " + out);
}

}  // namespace tools::mac_tools
