#pragma once
// The WebKitGTK desktop shell: the builder that start-up configures, and the application it builds
// from the context. Everything here runs on the GTK main thread.
#include <functional>
#include <string>

#include "app/dispatch.hpp"
#include "shell/context.hpp"
#include "util/result.hpp"

namespace shell {

class Builder {
  public:
    // The native dialog facility "dialog": the open dialog for "plugin:dialog|open" and the message
    // and confirmation boxes behind the bridge's alert() and confirm().
    Builder& plugin_dialog();
    // The handler that serves every call of the program's own commands. It must not run the command
    // on the calling (GTK) thread.
    Builder& invoke_handler(std::function<void(app::Call)> handler);
    // Run once on the main thread right after the `main` window exists.
    Builder& setup(std::function<void()> step);
    // Lets a WebDriver session drive the window (off unless asked for).
    Builder& automation(bool enabled);
    // Called once, on the main thread, when the page's first message arrives.
    Builder& on_first_message(std::function<void()> probe);

    // A script added to the page at document start, after the bridge (for a bench harness).
    Builder& page_script(std::string source);
    // Opens the windows of the context and runs the event loop until the user quits. Fails when the
    // display cannot be opened or the application cannot be started.
    util::Status run(AppContext context);

  private:
    bool dialog_ = false;
    bool automation_ = false;
    std::function<void(app::Call)> invoke_;
    std::function<void()> setup_;
    std::function<void()> first_message_;
    std::string page_script_;
};

}  // namespace shell
