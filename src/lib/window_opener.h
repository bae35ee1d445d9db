#pragma once

namespace tq::lib {

// Opens window mode with the program's arguments and returns its exit code. Each
// platform defines it beside its backends: where the window lives in a library of its
// own it is loaded here, and a build without a window says so and returns 101.
[[nodiscard]] int open_window(int argc, char** argv);

} // namespace tq::lib
