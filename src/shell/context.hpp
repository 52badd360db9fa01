#pragma once
// The application context: the constant description of the application that the shell needs before
// it opens anything — identity, the one window, the content security policy, the permission grant
// on the shell's own built-in commands, the default window icon and the embedded page.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shell/assets.hpp"
#include "util/result.hpp"

namespace shell {

struct Identity {
    std::string product_name;
    std::string version;
    std::string identifier;
};

struct SemVer {
    unsigned major = 0, minor = 0, patch = 0;
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct WindowConfig {
    std::string label;
    std::string page;  // key of the embedded page loaded through the application scheme
    std::string title;
    double width = 0, height = 0;          // inner size, logical pixels
    double min_width = 0, min_height = 0;  // no maximum
    bool centered = true;
    bool resizable = true;
    bool visible = true;
    bool decorations = true;
    bool zoom_hotkeys = false;
    bool drag_drop = true;
};

struct SecurityPolicy {
    std::string csp;      // production, applied to every page served from the asset table
    std::string dev_csp;  // only for a page served by the development server; never for assets
};

// The page may call a built-in command only if it is named here, the calling window's label
// matches `window_label` and the calling page is of `origin`.
struct PermissionGrant {
    std::string window_label;
    std::string origin;
    std::vector<std::string> commands;
};

inline constexpr std::size_t kIconSide = 32;
using WindowIcon = std::array<std::uint8_t, kIconSide * kIconSide * 4>;  // 8-bit RGBA

struct AppContext {
    Identity identity;
    PackageInfo package;
    std::vector<WindowConfig> windows;
    SecurityPolicy security;
    WindowIcon icon;
    PermissionGrant grant;
    AssetTable assets;
};

// The program's own origin in the webview.
inline constexpr std::string_view kAppOrigin = "app://localhost";
inline constexpr std::string_view kAppScheme = "app";

// Checks one call of a built-in shell command against the grant. The refusal text is
// "Command <name> not allowed by ACL".
util::Status check_permission(const PermissionGrant& grant, std::string_view command,
                              std::string_view window_label, std::string_view origin);

// "0.1.4" → {0, 1, 4}; nothing for anything else (pre-release and build parts included).
std::optional<SemVer> parse_semver(std::string_view text);

}  // namespace shell

namespace shell::context {

// Builds the context around the embedded asset table. Constant data only: reads no file, setting or
// environment variable. Throws if one of its constant texts fails to parse, which start-up reports
// as a failed context build.
shell::AppContext inner(shell::AssetTable assets);

}  // namespace shell::context
