#pragma once
// The back end's share of start-up, in its fixed order: runtime files, statistics database,
// character migrations, logging. The window's entry and the command-line driver both call it once,
// before the first command is served.
namespace app {

void prepare_backend();

}  // namespace app
