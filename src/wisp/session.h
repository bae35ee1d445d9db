#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "wisp/connections.h"

namespace tq::wisp {

// The largest answer kept from the workflow API: its bootstrap, workflow state and
// reveal answers are small documents.
inline constexpr std::size_t max_workflow_body_bytes = 4 * 1024 * 1024;

// Where and how the chat talks to the workflow API. Production wiring uses the
// deployment's base URL and the constants below; tests run them short.
struct WorkflowApi {
    std::string base_url;
    std::chrono::milliseconds request_timeout{30'000};
    // How long an open waits for the workflow after the start response arrived.
    std::chrono::milliseconds open_deadline{75'000};
    std::chrono::milliseconds poll_interval{700};
    // Certificate authorities to trust instead of the system's (empty: the system's).
    std::string ca_file;
};

[[nodiscard]] WorkflowApi production_workflow_api();

struct OpenRequest {
    std::string connection;
    std::string client_key;
    std::string token;
    std::optional<std::string> display_name;
};

// Opens a chat connection: asks whether the app has chat on, runs its open workflow,
// takes the session credential from the workflow (or its reveal endpoint), checks it
// against the announced public key and registers the signer. Answers
// `public_key`, `bootstrap`, `state_data`; on any failure the table is left as it was.
[[nodiscard]] Result<Json> open_session(Connections& connections, const OpenRequest& request, const WorkflowApi& api);

// The first member called `name` that is neither null nor "", looked for in the
// object's own members, then depth-first in its object members down to four levels
// below it; arrays are not entered.
[[nodiscard]] const Json* nested_lookup(const Json& object, std::string_view name);

} // namespace tq::wisp
