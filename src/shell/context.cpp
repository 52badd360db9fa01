/*
 * Assembles the constant description of the application: identity, window, content policies,
 * command grant, icon and asset table. The building function fills one context from the constants
 * and helpers above it, parsing the version text on the way so that a malformed one stops
 * start-up. The permission check later compares a call with the grant stored in that context, so
 * the command names, window label and origin written here decide which built-in calls get through.
 */
#include "shell/context.hpp"

#include <charconv>
#include <stdexcept>

namespace shell {

namespace {

// The production policy. The page's Python runtime is served by the program from its own scheme, so
// no outside origin is named for scripts or connections; the IPC bridge is a script message
// handler, not an HTTP endpoint, so none is named for it either. Media may come from blob: URLs:
// the speech test plays the synthesised audio from one.
constexpr std::string_view kCsp =
    "default-src 'self'; "
    "script-src 'self' 'wasm-unsafe-eval'; "
    "worker-src 'self' blob:; "
    "connect-src 'self' ipc:; "
    "img-src 'self' asset: data: blob:; "
    "media-src 'self' blob:; "
    "style-src 'self' 'unsafe-inline'; "
    "font-src 'self' data:; "
    "object-src 'none'; "
    "base-uri 'none'; "
    "frame-ancestors 'none'; "
    "form-action 'self'";

// The HTTP and the socket address name the same port and must be changed together.
constexpr std::string_view kDevServer = "http://localhost:1420";
constexpr std::string_view kDevSocket = "ws://localhost:1420";

// Follows the production policy directive by directive and adds the development server to those
// that load something. The socket address appears only under default-src and connect-src, and
// 'unsafe-eval' is allowed for scripts here but not in production. Each source needs its
// separating space and each directive its semicolon, since the parts are simply joined.
std::string dev_policy() {
    std::string http(kDevServer), ws(kDevSocket);
    return "default-src 'self' " + http + " " + ws + "; " + "script-src 'self' " + http +
           " 'unsafe-eval' 'wasm-unsafe-eval'; " + "worker-src 'self' blob: " + http + "; " +
           "connect-src 'self' ipc: " + http + " " + ws + "; " + "img-src 'self' asset: data: blob: " + http +
           "; " + "media-src 'self' blob: " + http + "; " + "style-src 'self' 'unsafe-inline' " + http +
           "; " + "font-src 'self' data: " + http + "; " +
           "object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'";
}

// The built-in commands the page holds: the default set of each of the shell's modules and, of the
// file dialogs, only the open dialog. Message, confirmation and save dialogs and every operation
// that changes a window stay refused.
std::vector<std::string> granted_commands() {
    struct Module {
        const char* name;
        std::vector<const char*> ops;
    };
    const Module modules[] = {
        {"app",
         {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener",
          "remove_listener"}},
        {"event", {"listen", "unlisten", "emit", "emit_to"}},
        {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
        {"menu",
         {"new",
          "create_default",
          "get",
          "items",
          "text",
          "is_checked",
          "is_enabled",
          "append",
          "prepend",
          "insert",
          "remove",
          "remove_at",
          "popup",
          "set_accelerator",
          "set_as_app_menu",
          "set_as_window_menu",
          "set_as_help_menu",
          "set_as_windows_menu",
          "set_checked",
          "set_enabled",
          "set_icon",
          "set_text"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
          "resolve_directory"}},
        {"resources", {"close"}},
        {"tray",
         {"new", "get_by_id", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
          "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
        {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
        {"window",
         {"get_all_windows",
          "inner_position",
          "outer_position",
          "inner_size",
          "outer_size",
          "is_always_on_top",
          "is_closable",
          "is_decorated",
          "is_enabled",
          "is_focused",
          "is_fullscreen",
          "is_maximizable",
          "is_maximized",
          "is_minimizable",
          "is_minimized",
          "is_resizable",
          "is_visible",
          "available_monitors",
          "current_monitor",
          "primary_monitor",
          "monitor_from_point",
          "cursor_position",
          "scale_factor",
          "theme",
          "title",
          "internal_toggle_maximize"}},
        {"dialog", {"open"}},
    };
    std::vector<std::string> out;
    for (const Module& m : modules) {
        // Builds the full names that the permission check compares, such as "plugin:app|version"
        // or "plugin:dialog|open". A changed separator or prefix would make every lookup miss.
        for (const char* op : m.ops) out.push_back(std::string("plugin:") + m.name + "|" + op);
    }
    return out;
}

// A round mark on a transparent ground: the default window icon, computed at compile time.
constexpr WindowIcon make_icon() {
    WindowIcon px{};
    for (std::size_t y = 0; y < kIconSide; ++y) {
        for (std::size_t x = 0; x < kIconSide; ++x) {
            // The centre of a 32-pixel side lies between pixels 15 and 16, so coordinates are
            // doubled to stay whole: x = 0 gives -31, 15 gives -1, 16 gives 1 and 31 gives 31. The
            // constant 31 fits only a side of 32.
            const long dx = 2 * static_cast<long>(x) - 31, dy = 2 * static_cast<long>(y) - 31;
            const long d2 = dx * dx + dy * dy;
            std::uint8_t* p = &px[(y * kIconSide + x) * 4];
            // Doubled units make 30 a radius of 15 pixels and 12 one of 6. In row 15, x = 0 gives
            // 961 + 1 = 962, above 900, and stays transparent; x = 1 gives 842 and is coloured; x
            // = 10 gives 122, at most 144, and turns white.
            if (d2 <= 30 * 30) {
                p[0] = 0x2b, p[1] = 0x5f, p[2] = 0xd9, p[3] = 0xff;
                if (d2 <= 12 * 12) p[0] = 0xff, p[1] = 0xff, p[2] = 0xff;
            }
        }
    }
    return px;
}

constexpr WindowIcon kIcon = make_icon();

}  // namespace

// Reads three numbers, with a dot required after the first two, and gives up at the first
// deviation. "1.2" fails where the second dot is due, "01.2.3" at the leading zero and "1.2.3-rc"
// because text is left over. Empty input fails before any character is read.
std::optional<SemVer> parse_semver(std::string_view text) {
    unsigned parts[3] = {0, 0, 0};
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (int i = 0; i < 3; ++i) {
        if (p == end || *p < '0' || *p > '9') return std::nullopt;
        if (*p == '0' && p + 1 != end && p[1] >= '0' && p[1] <= '9') return std::nullopt;  // no leading zero
        auto [next, ec] = std::from_chars(p, end, parts[i]);
        // A number too large for unsigned is reported here, so it is refused rather than wrapped.
        if (ec != std::errc()) return std::nullopt;
        p = next;
        if (i < 2) {
            if (p == end || *p != '.') return std::nullopt;
            ++p;
        }
    }
    if (p != end) return std::nullopt;
    return SemVer{parts[0], parts[1], parts[2]};
}

// Compares command, label and origin as exact text, without patterns or case folding. An empty
// command list refuses everything.
util::Status check_permission(const PermissionGrant& grant, std::string_view command,
                              std::string_view window_label, std::string_view origin) {
    bool named = false;
    for (const std::string& c : grant.commands) {
        if (c == command) {
            named = true;
            break;
        }
    }
    // One refusal text covers all three causes, so the message does not tell which condition
    // failed.
    if (!named || window_label != grant.window_label || origin != grant.origin) {
        return util::err("Command " + std::string(command) + " not allowed by ACL");
    }
    return {};
}

}  // namespace shell

namespace shell::context {

// The table is copied as a set of pointers and views, so the data behind it must outlive the
// context.
shell::AppContext inner(shell::AssetTable assets) {
    shell::AppContext ctx;
    ctx.identity = {"维萨洛工作台", "0.1.4", "work.vexalo"};

    std::optional<shell::SemVer> version = shell::parse_semver(ctx.identity.version);
    if (!version) throw std::runtime_error("版本号无法解析: " + ctx.identity.version);
    ctx.package = {ctx.identity.product_name, *version, "vexalo", "维萨洛工作台", "vexalo-work"};

    // Fields not set here keep the defaults of WindowConfig, such as centred, resizable and
    // visible.
    shell::WindowConfig main;
    main.label = "main";
    main.page = "index.html";
    main.title = ctx.identity.product_name;
    main.width = 1200, main.height = 800;
    main.min_width = 900, main.min_height = 600;
    ctx.windows.push_back(std::move(main));

    // Filled by position: the production policy must come first and the development policy second,
    // or pages would be served under the wrong one.
    ctx.security = {std::string(shell::kCsp), shell::dev_policy()};
    ctx.icon = shell::kIcon;
    // The label must equal that of the window above; with a different one, the check would refuse
    // every built-in call from it.
    ctx.grant = {"main", std::string(shell::kAppOrigin), shell::granted_commands()};
    ctx.assets = assets;
    return ctx;
}

}  // namespace shell::context
