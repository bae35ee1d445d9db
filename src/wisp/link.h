#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "wisp/session.h"

namespace tq::wisp {

// The https origin of a link the person pasted, as a browser would read it: white
// space trimmed, "https://" assumed when there is no scheme, the host normalized and
// the default port dropped. nullopt for anything that is not an https URL with a host.
[[nodiscard]] std::optional<std::string> chat_origin(std::string_view link);

// "tessavel_" and 8 to 128 letters, digits, '-' or '_'.
[[nodiscard]] bool is_client_key(std::string_view text);

// Finds the chat app behind a chat site's link: its client key from the site's
// configuration, its branding from the workflow API. Answers `client_key`, `app_name`,
// `identity_app_uuid`, `chat_url`, `logo_url`, or `link_invalid`, `link_unreachable`,
// `link_not_a_chat`.
[[nodiscard]] Result<Json> resolve_link(std::string_view link, const WorkflowApi& api);

} // namespace tq::wisp
