/*
 * Shows the open, message and confirmation dialogs without blocking, and reports each result
 * through a callback run from the main loop. Each of the three first asks for a scripted answer,
 * taken from one shared queue filled from an environment variable; only when none is left does it
 * build a real GTK dialog. Scripted answers pass through a timer and real ones through the
 * "response" signal, so both reach the caller after the opening function has returned.
 */
#include "shell/dialogs.hpp"

#include <gtk/gtk.h>

#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>

#include "util/guarded.hpp"

namespace shell::dialogs {

namespace {

struct Scripted {
    app::Json answer;
    unsigned delay_ms = 0;
};

struct ScriptedAnswers {
    bool loaded = false;
    std::deque<Scripted> answers;
};

util::Guarded<ScriptedAnswers>& scripts() {
    static util::Guarded<ScriptedAnswers> registry;
    return registry;
}

// Loads the queue on the first call and then removes one entry per dialog, whatever its kind, so
// the entries must stand in the order in which the dialogs open. Later changes to the variable
// have no effect.
std::optional<Scripted> next_scripted() {
    auto held = scripts().lock();
    ScriptedAnswers& r = *held;
    if (!r.loaded) {
        r.loaded = true;
        if (const char* text = std::getenv("VEXALO_TEST_DIALOG_ANSWERS")) {
            // Parses without exceptions: malformed text gives a discarded value, which is not an
            // array, and the queue stays empty.
            app::Json list = app::Json::parse(text, nullptr, false);
            if (list.is_array()) {
                for (auto& item : list) {
                    // An entry is either a wrapper with an answer and an optional delay or the
                    // bare answer itself. {"answer": true, "delay_ms": 50} answers true after 50
                    // ms; a plain true answers with no delay.
                    if (item.is_object() && item.contains("answer")) {
                        unsigned delay = item.value("delay_ms", 0u);
                        r.answers.push_back({item["answer"], delay});
                    } else {
                        r.answers.push_back({item, 0});
                    }
                }
            }
        }
    }
    if (r.answers.empty()) return std::nullopt;
    Scripted s = std::move(r.answers.front());
    r.answers.pop_front();
    return s;
}

// Answers after the scripted pause, always from a later main-loop turn.
void answer_later(unsigned delay_ms, std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, delay_ms,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            // Ends the timer after one call; the destroy function passed with it then frees the
            // heap copy.
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Fits signals that pass a single integer, as "response" does. The handler stays connected after
// its first call, so it must itself cope with a repeat or end the dialog; the copy of `fn` is
// freed along with the closure.
template <class Fn>
void connect_once(gpointer instance, const char* signal, Fn fn) {
    auto* heap = new Fn(std::move(fn));
    g_signal_connect_data(
        instance, signal, G_CALLBACK(+[](GObject* self, gint response, gpointer data) {
            (*static_cast<Fn*>(data))(self, response);
        }),
        heap, [](gpointer data, GClosure*) { delete static_cast<Fn*>(data); }, GConnectFlags(0));
}

// Gives JSON text: a quoted path, or null for a file that has no local path. Bytes that are not
// UTF-8 are replaced, since dump would otherwise throw on them.
std::string path_json(GFile* file) {
    char* path = g_file_get_path(file);
    app::Json out = path ? app::Json(std::string(path)) : app::Json(nullptr);
    g_free(path);
    return out.dump(-1, ' ', false, app::Json::error_handler_t::replace);
}

GtkWidget* message_box(GtkWindow* parent, const std::string& title, const std::string& text, bool question) {
    // The "%s" keeps percent signs in the text from being read as format directives.
    GtkWidget* dialog = gtk_message_dialog_new(
        parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    if (question) gtk_dialog_add_button(GTK_DIALOG(dialog), "取消", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "确定", GTK_RESPONSE_OK);
    // Makes Enter choose OK, in a question as well.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    return dialog;
}

}  // namespace

void open(GtkWindow* parent, const app::Json& args, std::function<void(std::string)> done) {
    if (auto s = next_scripted()) {
        // The scripted value is passed on as it stands and not fitted to the options, so a script
        // for a multiple choice has to supply an array itself.
        std::string json = s->answer.dump(-1, ' ', false, app::Json::error_handler_t::replace);
        answer_later(s->delay_ms, [done = std::move(done), json] { done(json); });
        return;
    }
    // Tests the type before reading the value, because value() throws when the stored type does
    // not convert or when `args` is no object. A missing key or a non-boolean such as 1 counts as
    // false.
    auto flag = [&](const char* key) {
        return args.is_object() && args.value(key, app::Json(false)).is_boolean() && args.value(key, false);
    };
    const bool directory = flag("directory");
    const bool multiple = flag("multiple");
    std::string title = directory ? "选择文件夹" : "选择文件";
    if (args.is_object() && args.contains("title") && args["title"].is_string()) title = args["title"];

    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), parent,
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "打开", "取消");
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    connect_once(chooser, "response",
                 [done = std::move(done), multiple](GObject* self, gint response) mutable {
                     // A second response finds `done` empty and returns before it can release the
                     // chooser twice.
                     if (!done) return;
                     // Stays null when the user cancels, also for a multiple choice, so the caller
                     // can tell that apart from a list.
                     std::string json = "null";
                     if (response == GTK_RESPONSE_ACCEPT) {
                         GtkFileChooser* fc = GTK_FILE_CHOOSER(self);
                         if (multiple) {
                             app::Json list = app::Json::array();
                             GSList* files = gtk_file_chooser_get_files(fc);
                             for (GSList* f = files; f; f = f->next) {
                                 // path_json returns text, so it is parsed back into a value;
                                 // pushing the text itself would quote it twice.
                                 list.push_back(app::Json::parse(path_json(G_FILE(f->data))));
                             }
                             g_slist_free_full(files, g_object_unref);
                             json = list.dump(-1, ' ', false, app::Json::error_handler_t::replace);
                         } else if (GFile* file = gtk_file_chooser_get_file(fc)) {
                             json = path_json(file);
                             g_object_unref(file);
                         }
                     }
                     auto finish = std::move(done);
                     // A moved-from std::function has an unspecified state, so it is emptied
                     // explicitly for the check above.
                     done = nullptr;
                     finish(json);
                     // Drops the reference obtained at creation; a native chooser is not a widget
                     // and nothing else here releases it.
                     g_object_unref(self);
                 });
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void message(GtkWindow* parent, const std::string& title, const std::string& text,
             std::function<void()> done) {
    if (auto s = next_scripted()) {
        // Uses up a queue entry but takes only its delay, since a message has no answer to give.
        answer_later(s->delay_ms, std::move(done));
        return;
    }
    GtkWidget* dialog = message_box(parent, title, text, false);
    connect_once(dialog, "response", [done = std::move(done)](GObject* self, gint) mutable {
        // Moved to a local first, so the call below does not depend on the closure once the dialog
        // is destroyed. The box is gone before the callback runs, which may then open another.
        auto finish = std::move(done);
        gtk_widget_destroy(GTK_WIDGET(self));
        if (finish) finish();
    });
    gtk_widget_show_all(dialog);
}

void confirm(GtkWindow* parent, const std::string& title, const std::string& text,
             std::function<void(bool)> done) {
    if (auto s = next_scripted()) {
        // Anything but a literal true counts as no, including null and the string "true".
        bool yes = s->answer.is_boolean() && s->answer.get<bool>();
        answer_later(s->delay_ms, [done = std::move(done), yes] { done(yes); });
        return;
    }
    GtkWidget* dialog = message_box(parent, title, text, true);
    connect_once(dialog, "response", [done = std::move(done)](GObject* self, gint response) mutable {
        auto finish = std::move(done);
        gtk_widget_destroy(GTK_WIDGET(self));
        // Cancel and closing the window both arrive as other response codes and so count as no.
        if (finish) finish(response == GTK_RESPONSE_OK);
    });
    gtk_widget_show_all(dialog);
}

}  // namespace shell::dialogs
