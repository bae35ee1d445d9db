// The executable itself carries only what relay mode needs: AI tools start the relay
// often, and mapping the GUI libraries would cost every start about 100 ms and tens of
// MiB. Window mode lives in a shared library loaded on demand.
#include "lib/window_opener.h"

#include <cstdio>
#include <dlfcn.h>
#include <string>

#include "core/paths.h"
#include "lib/program_files.h"
#include "platform/linux/web_process_environment.h"

namespace tq::lib {
namespace {

using WindowEntry = int (*)(int, char**);

// GnuTLS comes in with the HTTP library's dependencies (its LDAP and RTMP support, which
// the program never uses) and sets itself up as it loads (its crypto back end, random
// generator and system settings): about 0.7 MiB that stay for the life of the window.
// Loaded with this set, it waits for an explicit set-up, which GIO's GnuTLS back end does
// itself should a TLS connection ever be made through GIO here. Only the library's load
// sees it: it is gone again before any child process starts.
constexpr platform::EnvironmentValue load_environment[] = {{"GNUTLS_NO_IMPLICIT_INIT", "1"}};

} // namespace

int open_window(int argc, char** argv) {
    std::string folder;
    if (auto exe = paths::current_executable()) folder = exe->parent_path().string();
    const auto candidates = window_library_places(folder);
    void* handle = nullptr;
    std::string reason;
    {
        platform::ScopedEnvironment loading(load_environment);
        for (const auto& candidate : candidates) {
            handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (handle != nullptr) break;
            if (const char* error = dlerror()) reason = error;
        }
    }
    if (handle == nullptr) {
        std::fprintf(stderr, "Tessavel Quorvan: cannot load the desktop application: %s\n", reason.c_str());
        return 101;
    }
    auto entry = reinterpret_cast<WindowEntry>(dlsym(handle, "tq_run_window_mode"));
    if (entry == nullptr) {
        std::fprintf(stderr, "Tessavel Quorvan: the desktop application library is incomplete\n");
        return 101;
    }
    return entry(argc, argv);
}

} // namespace tq::lib
