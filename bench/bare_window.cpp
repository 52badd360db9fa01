// vexalo-bare-window: the floor of the start-up figure. A plain GTK3 window of the program's size
// holding one WebKitGTK view that loads one page, and nothing else: no back end, no application
// object, no bridge, no asset table.
//
//   vexalo-bare-window            loads a small page given as text
//   vexalo-bare-window DIR        serves the files of DIR from disk under bare://localhost/ and
//                                 loads DIR/index.html (to time a page build without the program,
//                                 or a saved static copy of the program's first view)
//
// Paths under /pyodide/ are served from the Python runtime's data folder (VEXALO_BARE_RUNTIME_DIR,
// by default ../share/vexalo/pyodide beside this executable), so a page of DIR can run the program's
// own Python worker. Every file is answered with a stream over the file itself, as fast as WebKit
// reads a file. A page may post texts to the message handler "bench": each is printed as
// "bench-report <text>" on stdout, and without VEXALO_BENCH_KEEP_OPEN the window ends after one.
// Texts posted to "benchMark" are printed as "bench-mark <µs> <text>", the microseconds of this
// process's monotonic clock at their arrival (the clock the program's back end times a run with), so
// a page can time steps finer than its own clock's whole milliseconds; each is answered at once (the
// page may wait for that answer, to know its mark was taken before it goes on), and none ends the
// window.
//
// It prints "cpu-rendering <value>" first: the painting setting it runs with ("default" or the
// value of WEBKIT_SKIA_ENABLE_CPU_RENDERING), chosen as the program chooses it.
// With VEXALO_BENCH_T0_NS (CLOCK_REALTIME nanoseconds taken just before exec) it prints
// "page-loaded-ms <ms>" on stdout when the page has loaded and exits at once, after one line
// "mark <name> <ms>" for each of the start-up marks it shares with the program (gtk-ready,
// window-shown, load-requested, load-committed); without it, or with VEXALO_BENCH_KEEP_OPEN (for
// vexalo-screen-watch to see it drawn), the window stays open.
#include <gtk/gtk.h>
#include <time.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shell/rendering.hpp"

namespace {

constexpr int kWidth = 1200;
constexpr int kHeight = 800;

constexpr const char* kPage = R"(<!doctype html>
<html lang="zh-CN">
  <head><meta charset="UTF-8" /><title>bare</title></head>
  <body><div id="root"><h1>维萨洛工作台</h1><p>A bare window with one page.</p></div></body>
</html>
)";

long long start_ns = 0;
bool keep_open = false;
std::string served_dir;

double ms_since_start() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const long long ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
    return static_cast<double>(ns - start_ns) / 1e6;
}

void mark(const char* name) {
    if (start_ns != 0) std::printf("mark %s %.1f\n", name, ms_since_start());
}

void print_elapsed_and_exit() {
    std::printf("page-loaded-ms %.1f\n", ms_since_start());
    std::fflush(stdout);
    if (!keep_open) std::_Exit(0);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_COMMITTED) mark("load-committed");
    if (event == WEBKIT_LOAD_FINISHED && start_ns != 0) print_elapsed_and_exit();
}

const char* type_of(const std::string& path) {
    auto ends = [&](const char* ext) {
        const std::size_t n = std::strlen(ext);
        return path.size() >= n && path.compare(path.size() - n, n, ext) == 0;
    };
    if (ends(".js")) return "text/javascript";
    if (ends(".css")) return "text/css";
    if (ends(".png")) return "image/png";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".wasm")) return "application/wasm";
    if (ends(".zip")) return "application/zip";
    if (ends(".json")) return "application/json";
    if (ends(".woff2")) return "font/woff2";
    return "text/html";
}

std::string runtime_dir;

// Files of the served folder (and of the runtime's folder under /pyodide/), each answered with a
// stream over the file; a missing file of the page gets the page document, one of the runtime a 404.
void on_bare_scheme(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/" || path.find("..") != std::string::npos) path = "/index.html";
    const bool runtime = path.rfind("/pyodide/", 0) == 0;
    std::string file = runtime ? runtime_dir + path.substr(8) : served_dir + path;
    if (!runtime && !g_file_test(file.c_str(), G_FILE_TEST_IS_REGULAR)) {
        path = "/index.html";
        file = served_dir + path;
    }
    GFile* handle = g_file_new_for_path(file.c_str());
    GError* error = nullptr;
    GFileInputStream* stream = g_file_read(handle, nullptr, &error);
    g_object_unref(handle);
    if (stream == nullptr) {
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GFileInfo* info = g_file_input_stream_query_info(stream, G_FILE_ATTRIBUTE_STANDARD_SIZE, nullptr, nullptr);
    const gint64 size = info ? g_file_info_get_size(info) : -1;
    if (info) g_object_unref(info);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(G_INPUT_STREAM(stream), size);
    webkit_uri_scheme_response_set_content_type(response, type_of(path));
    // The type as a header too: fetch() reads it from there, and WebAssembly's streaming compile
    // takes only a response whose Content-Type is application/wasm.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type_of(path));
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

gboolean on_bench_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply*, gpointer) {
    char* text = jsc_value_to_string(value);
    std::printf("bench-report %s\n", text ? text : "");
    std::fflush(stdout);
    g_free(text);
    if (!keep_open) std::_Exit(0);
    return FALSE;
}

gboolean on_bench_mark(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    char* text = jsc_value_to_string(value);
    std::printf("bench-mark %lld %s\n", static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000, text ? text : "");
    g_free(text);
    JSCValue* answer = jsc_value_new_null(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* t0 = std::getenv("VEXALO_BENCH_T0_NS")) start_ns = std::atoll(t0);
    keep_open = std::getenv("VEXALO_BENCH_KEEP_OPEN") != nullptr;
    // Ended from outside, it gets no chance to flush: every line goes out whole as it is printed.
    if (keep_open) std::setvbuf(stdout, nullptr, _IOLBF, 0);
    mark("run");
    const std::string rendering = shell::choose_cpu_rendering();
    std::printf("cpu-rendering %s\n", rendering.empty() ? "default" : rendering.c_str());
    if (argc > 1) served_dir = argv[1];
    if (const char* dir = std::getenv("VEXALO_BARE_RUNTIME_DIR")) {
        runtime_dir = dir;
    } else if (char* self = g_file_read_link("/proc/self/exe", nullptr)) {
        gchar* bin = g_path_get_dirname(self);
        gchar* prefix = g_path_get_dirname(bin);
        runtime_dir = std::string(prefix) + "/share/vexalo/pyodide";
        g_free(prefix);
        g_free(bin);
        g_free(self);
    }
    gtk_init(&argc, &argv);
    mark("gtk-ready");

    if (!served_dir.empty()) {
        WebKitWebContext* web = webkit_web_context_get_default();
        webkit_web_context_register_uri_scheme(web, "bare", on_bare_scheme, nullptr, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
        webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bare");
    }

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare");
    gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::bench", G_CALLBACK(on_bench_message), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "benchMark", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::benchMark", G_CALLBACK(on_bench_mark), nullptr);
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    mark("window-shown");
    if (served_dir.empty()) {
        webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "bare://localhost/");
    } else {
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/");
    }
    mark("load-requested");
    gtk_main();
    return 0;
}
