#pragma once

#include <string_view>

#include "core/json.h"

namespace tq::lib {

// Host-initiated news for the web UI. Emitting is safe from any thread; the event goes
// to every webview of the application. Failures are swallowed by the implementation.
class Events {
public:
    virtual ~Events() = default;
    virtual void emit(std::string_view event, const Json& payload) = 0;
};

} // namespace tq::lib
