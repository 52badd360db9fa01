#pragma once
// The page-side half of the IPC bridge, injected as a user script at document start into the top
// frame of pages of the program's own origin. It defines window.__VEXALO_IPC__:
//
//   invoke(cmd, args?)  → Promise of the parsed reply body; rejects with an Error carrying the
//                         rejection text
//   listen(event, fn)   → unlisten function; events emitted before ready() are held by the shell
//   channel(fn)         → {__channel: id}, passed as a command argument
//   ready()             → the page has registered its listeners
//   alert(text)         → Promise<void>, resolved when the user closed the message box
//   confirm(text)       → Promise<boolean>, the user's answer
#include <string>
#include <string_view>

namespace shell {

// The script for one process. `token` authenticates the bridge's messages (frames without the
// script cannot know it); the shell answers through the global function named `deliver_name`.
std::string bridge_script(std::string_view token, std::string_view deliver_name,
                          std::string_view handler_name);

}  // namespace shell
