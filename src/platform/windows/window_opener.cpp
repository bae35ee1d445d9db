// Only relay mode is part of the Windows build: the window needs the WebView2 SDK, which
// this build has no source for.
#include "lib/window_opener.h"

#include <cstdio>

namespace tq::lib {

int open_window(int, char**) {
    std::fputs("Tessavel Quorvan: this build has no window; run it with the argument mcp.\n", stderr);
    return 101;
}

} // namespace tq::lib
