#pragma once
// Native dialogs of the shell: the open dialog and the message and confirmation boxes. All of them
// run on the GTK main thread without blocking it; the answer arrives through the callback once the
// user has closed the dialog.
//
// For tests, VEXALO_TEST_DIALOG_ANSWERS may hold a JSON array of scripted answers, taken in order
// by the dialogs that open: the value itself (a path, a list of paths, null, true/false), or
// {"answer": value, "delay_ms": n} to answer after a pause. When the list is used up, the real
// dialog opens.
#include <functional>
#include <string>

#include "app/json.hpp"

typedef struct _GtkWindow GtkWindow;

namespace shell::dialogs {

// Args {directory?, multiple?, title?}; answers with the JSON of a path, a list of paths or null.
void open(GtkWindow* parent, const app::Json& args, std::function<void(std::string json)> done);
void message(GtkWindow* parent, const std::string& title, const std::string& text,
             std::function<void()> done);
void confirm(GtkWindow* parent, const std::string& title, const std::string& text,
             std::function<void(bool)> done);

}  // namespace shell::dialogs
