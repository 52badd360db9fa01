#include "shell/shell.hpp"
#include "app/json_depth.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <langinfo.h>
#include <openssl/rand.h>
#include <webkit2/webkit2.h>

#include <clocale>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "app/events.hpp"
#include "app/runtime.hpp"
#include "logging/logging.hpp"
#include "platform/programs.hpp"
#include "session/session.hpp"
#include "shell/body_stream.hpp"
#include "shell/bridge_script.hpp"
#include "shell/clipboard.hpp"
#include "shell/dialogs.hpp"
#include "shell/marks.hpp"
#include "shell/outbox.hpp"
#include "shell/runtime_files.hpp"
#include "shell/single_instance.hpp"
#include "util/private_files.hpp"

namespace shell {

namespace {

constexpr const char* kHandlerName = "vexalo";
constexpr std::string_view kLogTarget = "vexalo_work_lib::shell";
constexpr const char* kRefusedText = "调用被拒绝: 只接受主窗口中应用页面 (app://localhost) 的调用";

// Everything the running shell holds; one per process, created by Builder::run and never freed
// (callbacks of WebKit and of worker threads may still reach it while the process ends).
struct Shell {
    AppContext context;
    bool dialog = false;
    bool automation = false;
    std::function<void(app::Call)> invoke;
    std::function<void()> setup;
    std::function<void()> first_message;
    std::string page_script;

    GtkApplication* application = nullptr;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    std::string token;
    std::string deliver_name;
    bool seen_message = false;
    // Set once the loop is to end: the page is being unloaded so that its storage is written first.
    bool leaving = false;
};

std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
        for (auto& b : raw) b = static_cast<unsigned char>(g_random_int());
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : raw) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

// "app://localhost/x" → "app://localhost"; anything unparsable → "".
std::string origin_of(const char* uri) {
    if (uri == nullptr) return {};
    std::string_view u(uri);
    std::size_t scheme = u.find("://");
    if (scheme == std::string_view::npos) return {};
    std::size_t end = u.find_first_of("/?#", scheme + 3);
    return std::string(u.substr(0, end));
}

bool is_own_uri(std::string_view uri) {
    const std::string own = std::string(kAppOrigin);
    return uri == own || uri.substr(0, own.size() + 1) == own + "/" ||
           uri.substr(0, own.size() + 1) == own + "?" || uri.substr(0, own.size() + 6) == "blob:" + own + "/";
}

// Frames the page makes for itself (about:blank, about:srcdoc) stay in the page.
bool is_in_page_uri(std::string_view uri) {
    return uri == "about:blank" || uri == "about:srcdoc";
}

void open_in_browser(const char* uri) {
    std::string_view u(uri);
    if (u.substr(0, 7) != "http://" && u.substr(0, 8) != "https://" && u.substr(0, 7) != "mailto:") return;
    // The system's link opener, never one found on PATH.
    std::optional<std::filesystem::path> opener = platform::find_program("xdg-open");
    if (!opener) {
        logging::warn(kLogTarget, "用系统浏览器打开链接失败", {{"url", uri}, {"detail", "未找到命令 xdg-open"}});
        return;
    }
    std::string program = opener->string();
    gchar* argv[] = {program.data(), const_cast<gchar*>(uri), nullptr};
    // The helpers' environment: a system PATH and no override of where it reads its configuration.
    std::vector<std::string> env_text = platform::helper_environment();
    std::vector<gchar*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, argv, envp.data(), static_cast<GSpawnFlags>(0), nullptr, nullptr, nullptr, &error)) {
        logging::warn(kLogTarget, "用系统浏览器打开链接失败", {{"url", uri}, {"detail", error->message}});
        g_error_free(error);
    }
}

std::string json_string(std::string_view text) {
    return app::Json(std::string(text)).dump(-1, ' ', false, app::Json::error_handler_t::replace);
}

// ---- the application scheme

// Answers with `head`'s status, type and policy and the body `stream` hands out (`length` bytes).
void finish_with_stream(WebKitURISchemeRequest* request, const AssetResponse& head, GInputStream* stream,
                        gint64 length) {
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_status(response, head.status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, head.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", head.content_type.c_str());
    if (head.content_security_policy) {
        soup_message_headers_append(headers, "Content-Security-Policy", head.content_security_policy->c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void finish_request(WebKitURISchemeRequest* request, util::Result<AssetResponse> served) {
    if (!served.ok()) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    AssetResponse& r = served.value();
    const auto length = static_cast<gint64>(r.body.size());
    GInputStream* stream = new_body_stream(std::move(r.body));
    finish_with_stream(request, r, stream, length);
}

// The page's own files are answered at once on the main thread: they are in memory, and decoding
// one takes well under a millisecond per 100 KB, less than a hop to a worker and back costs while
// the page is waiting for them. The Python runtime's files are answered at once too: opening one is
// an open() and an fstat(), and its body is read from the file piece by piece as WebKit asks for
// it (from the page cache after the first load), never copied whole into memory first.
void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
    Shell* shell = static_cast<Shell*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (origin_of(uri) != kAppOrigin) {
        finish_request(request, util::err(std::string("不是应用自己的地址: ") + (uri ? uri : "")));
        return;
    }
    std::string path = uri_path(uri);
    mark("asset-requested", path.c_str());
    if (path.substr(0, kRuntimePathPrefix.size()) != kRuntimePathPrefix) {
        finish_request(request, serve_path(shell->context.assets, shell->context.security.csp, path));
        mark("asset-answered", path.c_str());
        return;
    }
    static const std::filesystem::path python_runtime = runtime_dir();
    RuntimeFile file = std::move(*open_runtime_file(python_runtime, path, shell->context.security.csp));
    if (file.fd < 0) {
        finish_request(request, std::move(file.head));
    } else {
        finish_with_stream(request, file.head, new_file_body_stream(file.fd, file.size),
                           static_cast<gint64>(file.size));
    }
    mark("asset-answered", path.c_str());
}

// ---- built-in commands

void answer_builtin(Shell* shell, std::uint64_t page, std::uint64_t id, const std::string& name,
                    const app::Json& args, const std::string& origin) {
    util::Status allowed = check_permission(shell->context.grant, name, "main", origin);
    if (!allowed.ok()) {
        outbox().answer(page, id, false, allowed.error());
        return;
    }
    auto resolve = [page, id](const std::string& json) { outbox().answer(page, id, true, json); };
    const Identity& who = shell->context.identity;
    if (name == "plugin:dialog|open" && shell->dialog) {
        dialogs::open(shell->window, args, resolve);
    } else if (name == "plugin:event|listen" || name == "plugin:event|unlisten") {
        // Listeners live in the bridge script (listen() there); nothing to keep on this side.
        resolve("null");
    } else if (name == "plugin:app|version") {
        resolve(json_string(who.version));
    } else if (name == "plugin:app|name") {
        resolve(json_string(who.product_name));
    } else if (name == "plugin:app|identifier") {
        resolve(json_string(who.identifier));
    } else if (name == "plugin:app|shell_version") {
        resolve(json_string(std::to_string(webkit_get_major_version()) + "." +
                            std::to_string(webkit_get_minor_version()) + "." +
                            std::to_string(webkit_get_micro_version())));
    } else if (name == "plugin:window|title") {
        resolve(json_string(gtk_window_get_title(shell->window) ? gtk_window_get_title(shell->window) : ""));
    } else if (name == "plugin:window|scale_factor") {
        resolve(std::to_string(gtk_widget_get_scale_factor(GTK_WIDGET(shell->window))));
    } else if (name == "plugin:window|inner_size") {
        int w = 0, h = 0;
        gtk_window_get_size(shell->window, &w, &h);
        int scale = gtk_widget_get_scale_factor(GTK_WIDGET(shell->window));
        resolve(app::Json{{"height", h * scale}, {"width", w * scale}}.dump());
    } else {
        outbox().answer(page, id, false, "内置命令未实现: " + name);
    }
}

// ---- messages from the page

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
    Shell* shell = static_cast<Shell*>(data);
    app::Json msg;
    if (jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        if (app::json_nesting_exceeds(text)) {
            g_free(text);
            webkit_script_message_reply_return_error_message(reply,
                                                             std::string(app::kJsonTooDeepText).c_str());
            return TRUE;
        }
        msg = app::Json::parse(text, nullptr, false);
        g_free(text);
    }
    const std::string origin = origin_of(webkit_web_view_get_uri(shell->view));
    const bool authentic = msg.is_object() && msg.value("t", app::Json()).is_string() &&
                           msg.value("t", std::string()) == shell->token;
    if (!authentic || origin != kAppOrigin) {
        webkit_script_message_reply_return_error_message(reply, kRefusedText);
        return TRUE;
    }
    // The call itself is answered through the outbox; the reply only acknowledges the message.
    JSCValue* ack = jsc_value_new_null(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, ack);
    g_object_unref(ack);

    if (!shell->seen_message) {
        shell->seen_message = true;
        if (shell->first_message) shell->first_message();
    }
    const std::string kind = msg.value("k", std::string());
    const std::uint64_t page = outbox().page();
    const app::Json& id_value = msg.value("id", app::Json());
    const std::uint64_t id = id_value.is_number_unsigned() ? id_value.get<std::uint64_t>() : 0;
    if (kind == "ready") {
        mark("page-ready");
        outbox().page_ready();
    } else if (kind == "invoke") {
        std::string name = msg.value("cmd", std::string());
        mark("command", name.c_str());
        app::Json args = msg.contains("args") ? std::move(msg["args"]) : app::Json::object();
        if (name.rfind("plugin:", 0) == 0) {
            answer_builtin(shell, page, id, name, args, origin);
        } else {
            shell->invoke(app::Call{std::move(name), std::move(args), false, [page, id](app::Answer a) {
                                        outbox().answer(page, id, a.resolved, a.body);
                                    }});
        }
    } else if (kind == "alert") {
        dialogs::message(shell->window, shell->context.identity.product_name,
                         msg.value("text", std::string()),
                         [page, id] { outbox().answer(page, id, true, "null"); });
    } else if (kind == "confirm") {
        dialogs::confirm(shell->window, shell->context.identity.product_name,
                         msg.value("text", std::string()),
                         [page, id](bool yes) { outbox().answer(page, id, true, yes ? "true" : "false"); });
    }
    return TRUE;
}

// ---- navigation: the view stays on the program's own pages

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view u = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (is_own_uri(u) || is_in_page_uri(u))) {
        return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    const bool clicked =
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    if (uri && (clicked || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)) open_in_browser(uri);
    if (uri && !is_own_uri(u)) logging::info(kLogTarget, "已拒绝离开应用页面的导航", {{"url", uri}});
    return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_COMMITTED) {
        mark("load-committed");
        outbox().page_started();
    }
    if (event == WEBKIT_LOAD_FINISHED) mark("load-finished");
}

// ---- leaving

// WebKit's network process writes the page's local storage to disk a moment after the page sets
// it, and it ends together with this process: a quit right after the guide was closed brought the
// guide back on the next start. Before the loop ends the page is unloaded, which closes its storage
// and has the network process write it; the list of stored origins asked for after that answers
// once it is written. A page or a network process that never answers holds the quit for at most
// three seconds.
constexpr guint kStorageCommitMs = 1000;

void end_loop(Shell* shell) {
    g_application_quit(G_APPLICATION(shell->application));
}

void quit_after_saving_page_storage(Shell* shell) {
    if (shell->leaving) return;
    shell->leaving = true;
    g_timeout_add_seconds(
        3, +[](gpointer data) -> gboolean {
            end_loop(static_cast<Shell*>(data));
            return G_SOURCE_REMOVE;
        },
        shell);
    if (shell->view == nullptr) return end_loop(shell);
    if (shell->window != nullptr) gtk_widget_hide(GTK_WIDGET(shell->window));
    g_signal_connect(shell->view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         if (event != WEBKIT_LOAD_FINISHED) return;
                         WebKitWebsiteDataManager* manager =
                             webkit_web_context_get_website_data_manager(webkit_web_context_get_default());
                         webkit_website_data_manager_fetch(
                             manager, WEBKIT_WEBSITE_DATA_LOCAL_STORAGE, nullptr,
                             +[](GObject* source, GAsyncResult* result, gpointer data) {
                                 GError* error = nullptr;
                                 GList* records = webkit_website_data_manager_fetch_finish(
                                     WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error);
                                 g_list_free_full(records, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
                                 if (error != nullptr) g_error_free(error);
                                 // The network process commits what it was given within half a
                                 // second of the write; the fetch only shows it has all of it.
                                 g_timeout_add(
                                     kStorageCommitMs,
                                     +[](gpointer data) -> gboolean {
                                         end_loop(static_cast<Shell*>(data));
                                         return G_SOURCE_REMOVE;
                                     },
                                     data);
                             },
                             data);
                     }),
                     shell);
    webkit_web_view_load_uri(shell->view, "about:blank");
}

// ---- restart

// The full reset: the page's own storage (the guide's flags, the chat's selections, IndexedDB,
// caches) is cleared before the loop ends, so the restarted program opens as on a first start. A
// clear that never answers holds the restart for at most three seconds.
void clear_page_storage_and_quit(Shell* shell) {
    auto quit = +[](gpointer data) -> gboolean {
        g_application_quit(G_APPLICATION(static_cast<Shell*>(data)->application));
        return G_SOURCE_REMOVE;
    };
    g_timeout_add_seconds(3, quit, shell);
    WebKitWebsiteDataManager* manager =
        webkit_web_context_get_website_data_manager(webkit_web_context_get_default());
    webkit_website_data_manager_clear(
        manager, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            GError* error = nullptr;
            webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error);
            if (error != nullptr) g_error_free(error);
            g_application_quit(G_APPLICATION(static_cast<Shell*>(data)->application));
        },
        shell);
}

// The page shows the reset's answer ("…即将自动重启") before the window goes: the clear starts once
// the page has drawn two more frames, or after one second when it does not.
void quit_after_clearing_page_storage(Shell* shell) {
    if (shell->leaving) return;
    shell->leaving = true;
    if (shell->view == nullptr) return clear_page_storage_and_quit(shell);
    struct Wait {
        Shell* shell;
        int holders = 2;  // the frame callback and the time limit
        bool started = false;
        static void go(Wait* w) {
            if (!w->started) {
                w->started = true;
                clear_page_storage_and_quit(w->shell);
            }
            if (--w->holders == 0) delete w;
        }
    };
    auto* wait = new Wait{shell};
    g_timeout_add(
        1000,
        +[](gpointer data) -> gboolean {
            Wait::go(static_cast<Wait*>(data));
            return G_SOURCE_REMOVE;
        },
        wait);
    webkit_web_view_call_async_javascript_function(
        shell->view, "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));", -1,
        nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value != nullptr) g_object_unref(value);
            if (error != nullptr) g_error_free(error);
            Wait::go(static_cast<Wait*>(data));
        },
        wait);
}

// ---- automation (WebDriver)

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<Shell*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    Shell* shell = static_cast<Shell*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, shell->context.identity.product_name.c_str());
    const SemVer& v = shell->context.package.version;
    webkit_application_info_set_version(info, v.major, v.minor, v.patch);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), shell);
}

// ---- the window

void open_main_window(Shell* shell, const WindowConfig& cfg) {
    GtkWidget* window = gtk_application_window_new(shell->application);
    shell->window = GTK_WINDOW(window);
    // A second start of the program on this home asks this window to come to the front.
    if (int fd = single_instance::raise_requests_fd(); fd >= 0) {
        g_unix_fd_add(
            fd, G_IO_IN,
            +[](int, GIOCondition, gpointer data) -> gboolean {
                auto* s = static_cast<Shell*>(data);
                if (single_instance::accept_raise_request() && s->window != nullptr) {
                    mark("raised");
                    logging::info(kLogTarget, "程序再次启动，已切换到打开的窗口");
                    gtk_window_present(s->window);
                }
                return G_SOURCE_CONTINUE;
            },
            shell);
    }
    gtk_window_set_title(shell->window, cfg.title.c_str());
    gtk_window_set_default_size(shell->window, static_cast<int>(cfg.width), static_cast<int>(cfg.height));
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(cfg.min_width);
    geometry.min_height = static_cast<int>(cfg.min_height);
    gtk_window_set_geometry_hints(shell->window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(shell->window, cfg.resizable);
    gtk_window_set_decorated(shell->window, cfg.decorations);
    if (cfg.centered) gtk_window_set_position(shell->window, GTK_WIN_POS_CENTER);
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(shell->context.icon.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               kIconSide, kIconSide, kIconSide * 4, nullptr, nullptr);
    gtk_window_set_icon(shell->window, icon);
    g_object_unref(icon);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);
    g_signal_connect(content, "script-message-with-reply-received::vexalo", G_CALLBACK(on_script_message),
                     shell);
    const std::string own_pages = std::string(kAppOrigin) + "/*";
    const gchar* allow[] = {own_pages.c_str(), nullptr};
    std::string source = bridge_script(shell->token, shell->deliver_name, kHandlerName);
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    if (!shell->page_script.empty()) {
        WebKitUserScript* extra =
            webkit_user_script_new(shell->page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(content, extra);
        webkit_user_script_unref(extra);
    }

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    shell->view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_context_get_default(), "user-content-manager",
        content, "settings", settings, "is-controlled-by-automation", shell->automation, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_signal_connect(shell->view, "decide-policy", G_CALLBACK(on_decide_policy), shell);
    g_signal_connect(shell->view, "load-changed", G_CALLBACK(on_load_changed), shell);
    // Closing the window, or the page asking to close (WebDriver's close does), ends the program
    // once the page's storage is written.
    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         quit_after_saving_page_storage(static_cast<Shell*>(data));
                         return TRUE;
                     }),
                     shell);
    g_signal_connect(shell->view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                         quit_after_saving_page_storage(static_cast<Shell*>(data));
                     }),
                     shell);
    outbox().attach(shell->view, shell->deliver_name);

    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(shell->view));
    gtk_widget_show_all(window);
    mark("window-shown");
    std::string page =
        cfg.page == "index.html" ? std::string(kAppOrigin) + "/" : std::string(kAppOrigin) + "/" + cfg.page;
    webkit_web_view_load_uri(shell->view, page.c_str());
    mark("load-requested");
}

void on_activate(GtkApplication*, gpointer data) {
    Shell* shell = static_cast<Shell*>(data);
    if (shell->window != nullptr) return;
    mark("activate");
    for (const WindowConfig& cfg : shell->context.windows) {
        if (cfg.label == "main") open_main_window(shell, cfg);
    }
    if (shell->automation) {
        WebKitWebContext* web = webkit_web_context_get_default();
        g_signal_connect(web, "automation-started", G_CALLBACK(on_automation_started), shell);
        webkit_web_context_set_automation_allowed(web, TRUE);
    }
    if (shell->setup) shell->setup();
    mark("setup-done");
}

}  // namespace

Builder& Builder::plugin_dialog() {
    dialog_ = true;
    return *this;
}

Builder& Builder::invoke_handler(std::function<void(app::Call)> handler) {
    invoke_ = std::move(handler);
    return *this;
}

Builder& Builder::setup(std::function<void()> step) {
    setup_ = std::move(step);
    return *this;
}

Builder& Builder::automation(bool enabled) {
    automation_ = enabled;
    return *this;
}

Builder& Builder::on_first_message(std::function<void()> probe) {
    first_message_ = std::move(probe);
    return *this;
}

Builder& Builder::page_script(std::string source) {
    page_script_ = std::move(source);
    return *this;
}

util::Status Builder::run(AppContext context) {
    // Named before GTK starts, so every X window carries the program's identity.
    g_set_prgname(context.identity.identifier.c_str());
    g_set_application_name(context.identity.product_name.c_str());
    // The locale comes from the environment, but its characters are UTF-8 in any case: under one
    // without (LANG=C, a bare container) the Chinese title cannot be converted to the locale's
    // charset, and the window would carry no WM_NAME.
    gtk_disable_setlocale();
    std::setlocale(LC_ALL, "");
    if (std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) std::setlocale(LC_CTYPE, "C.UTF-8");
    // The page's storage (local storage, caches) lives in the toolkit's folders named after the
    // program; it is the user's alone like the rest of the data, whatever the umask.
    for (const char* base : {g_get_user_data_dir(), g_get_user_cache_dir()}) {
        const std::filesystem::path dir = std::filesystem::path(base) / context.identity.identifier;
        (void)util::create_private_directories(dir);
        util::make_private_in_background(dir);
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        return util::err(std::string("无法打开显示器 (DISPLAY=") + (display ? display : "") + ")");
    }
    mark("gtk-ready");
    if (!invoke_) return util::err("没有安装命令处理器");
    install_gtk_clipboard();

    auto* shell = new Shell();
    shell->context = std::move(context);
    shell->dialog = dialog_;
    shell->automation = automation_;
    shell->invoke = invoke_;
    shell->setup = setup_;
    shell->first_message = first_message_;
    shell->page_script = page_script_;
    shell->token = random_hex(16);
    shell->deliver_name = "__vexalo_deliver_" + random_hex(8);

    const Identity& who = shell->context.identity;

    // The scheme must be known before the first view exists.
    WebKitWebContext* web = webkit_web_context_get_default();
    std::string scheme(kAppScheme);
    webkit_web_context_register_uri_scheme(web, scheme.c_str(), on_app_scheme, shell, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    app::set_event_sink(outbox_sink());
    // The sidebar asks for the list again when a session is made, saved or removed in this process
    // (a turn's start and end, a relayed message, a scheduled run) instead of on a timer.
    session::set_session_list_listener([] { app::emit("session-list-changed", app::OrderedJson::object()); });

    shell->application = gtk_application_new(who.identifier.c_str(), G_APPLICATION_NON_UNIQUE);
    if (shell->application == nullptr) return util::err("无法创建应用对象");
    g_signal_connect(shell->application, "activate", G_CALLBACK(on_activate), shell);
    g_signal_connect(shell->application, "startup",
                     G_CALLBACK(+[](GApplication*, gpointer) { mark("startup"); }), nullptr);
    mark("application-created");
    app::set_restart_handler([shell](bool clear_page_storage) {
        post_main([shell, clear_page_storage] {
            if (clear_page_storage) quit_after_clearing_page_storage(shell);
            else quit_after_saving_page_storage(shell);
        });
    });
    int status = g_application_run(G_APPLICATION(shell->application), 0, nullptr);
    if (status != 0) return util::err("事件循环以状态 " + std::to_string(status) + " 结束");
    return {};
}

}  // namespace shell
