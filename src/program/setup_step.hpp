#pragma once
// The setup step the shell runs once on its main thread, right after the `main` window exists:
// it starts the scheduled-task loop and the heartbeat loop and hands the maintenance left pending by
// the previous run to the pool for blocking work. It only starts threads and posts work, so it
// returns at once, and it never fails.
namespace program {

void setup_step();

}  // namespace program
