/*
 * Recognizes links of the program's URL scheme and holds them until the web UI takes them. Launch
 * arguments and the desktop's JSON payloads are normalized by `normalize_url`, filtered by
 * `accepts` (scheme and size) inside `queue_links`, and pushed into a mutex-guarded queue that
 * `take` empties in one step. A batch that queues anything brings the main window forward and
 * emits one pending event.
 */
#include "deeplink/links.h"

#include <algorithm>
#include <cctype>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"

namespace tq::deeplink {
namespace {

bool is_scheme_char(unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; }

} // namespace

std::optional<std::string> normalize_url(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    if (!std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
    for (std::size_t i = 1; i < colon; ++i) {
        if (!is_scheme_char(static_cast<unsigned char>(text[i]))) return std::nullopt;
    }
    // Checked over the whole text, scheme included, so "x:a b" is refused for its space.
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7F) return std::nullopt;
    }
    // For example "Tessavel-Quorvan:open?Id=7" becomes "tessavel-quorvan:open?Id=7": only the
    // scheme is lowered.
    return text::ascii_lower(text.substr(0, colon)) + std::string(text.substr(colon));
}

bool accepts(std::string_view link) {
    if (link.size() > max_link_bytes) return false;
    const std::string prefix = std::string(scheme) + ":";
    return link.size() >= prefix.size() && text::ascii_lower(link.substr(0, prefix.size())) == prefix;
}

std::vector<std::string> links_in_arguments(std::span<const std::string> arguments) {
    std::vector<std::string> links;
    for (const auto& argument : arguments) {
        auto url = normalize_url(argument);
        // The scheme is already lower case here, so an exact prefix test suffices; the size limit
        // is left to `queue_links`.
        if (url && url->starts_with(std::string(scheme) + ":")) links.push_back(std::move(*url));
    }
    return links;
}

void PendingLinks::push(std::string link) {
    std::lock_guard lock(m_mutex);
    m_links.push_back(std::move(link));
}

std::vector<std::string> PendingLinks::take() {
    std::vector<std::string> taken;
    std::lock_guard lock(m_mutex);
    // Swapping under the lock leaves the queue empty and hands over every link pushed before it in
    // one step.
    taken.swap(m_links);
    return taken;
}

PendingLinks& pending_links() {
    // A function-local static, so its construction on first call is thread-safe.
    static PendingLinks queue;
    return queue;
}

std::size_t queue_links(PendingLinks& queue, lib::Shell& shell, lib::Events& events,
                        std::span<const std::string> urls) {
    std::size_t queued = 0;
    for (const auto& url : urls) {
        if (!accepts(url)) continue;
        queue.push(url);
        ++queued;
    }
    if (queued > 0) {
        log::module("deeplink")->info("deep links: {} queued", queued);
        shell.show_main_window();
        events.emit(pending_event, nullptr);
    }
    return queued;
}

void receive_new_links(PendingLinks& queue, lib::Shell& shell, lib::Events& events, std::string_view payload) {
    auto parsed = parse_json(payload);
    if (!parsed || !parsed->is_array()) return;
    std::vector<std::string> urls;
    for (const auto& element : *parsed) {
        // One bad element drops the whole batch, not just that element.
        if (!element.is_string()) return;
        auto url = normalize_url(element.get<std::string>());
        if (!url) return;
        urls.push_back(std::move(*url));
    }
    queue_links(queue, shell, events, urls);
}

} // namespace tq::deeplink
