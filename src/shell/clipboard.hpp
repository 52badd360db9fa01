#pragma once
// The desktop clipboard of the window program: installs a writer and a reader backed by GTK's
// CLIPBOARD selection in place of the headless stand-in. Called on the main thread after GTK has
// started; the commands that use it run on dispatch workers and hand each access to the main loop.
namespace shell {

void install_gtk_clipboard();

}  // namespace shell
