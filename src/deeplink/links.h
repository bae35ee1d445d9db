#pragma once

#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/events.h"
#include "lib/shell.h"

namespace tq::deeplink {

inline constexpr std::string_view scheme = "tessavel-quorvan";
inline constexpr std::size_t max_link_bytes = 2048;
// Tells the web UI that links wait; it then takes them with `deeplink_take`.
inline constexpr std::string_view pending_event = "deeplink://pending";

// The normalized text of a URL (its scheme in lower case, the rest as given), or
// nothing when the text is not a URL: no valid scheme, or white space or control
// characters inside.
[[nodiscard]] std::optional<std::string> normalize_url(std::string_view text);

// A link is ours when its text is at most 2048 bytes and begins, without regard to
// ASCII case, with "tessavel-quorvan:".
[[nodiscard]] bool accepts(std::string_view link);

// The arguments of a command line that are URLs of our scheme, normalized, in order:
// what the desktop hands over when it opens a link with the program.
[[nodiscard]] std::vector<std::string> links_in_arguments(std::span<const std::string> arguments);

// Links that arrived and wait for the web UI, in order of arrival.
class PendingLinks {
public:
    void push(std::string link);
    [[nodiscard]] std::vector<std::string> take();

private:
    std::mutex m_mutex;
    std::vector<std::string> m_links;
};

// The process-wide queue, created empty on first use.
[[nodiscard]] PendingLinks& pending_links();

// Queues the accepted links of a batch; when at least one was queued, shows the main
// window and emits `deeplink://pending` once. Answers how many were queued.
std::size_t queue_links(PendingLinks& queue, lib::Shell& shell, lib::Events& events,
                        std::span<const std::string> urls);

// The receiver of the desktop's new-link notification: a JSON array of URL strings.
// Anything else (not JSON, not an array, an element that is not a URL) is dropped.
void receive_new_links(PendingLinks& queue, lib::Shell& shell, lib::Events& events, std::string_view payload);

} // namespace tq::deeplink
