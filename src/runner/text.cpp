#include "runner/text.h"

#include "core/text.h"

namespace tq::runner {
namespace {

constexpr std::size_t tidy_max_chars = 300;

} // namespace

std::string tidy_line(std::string_view line) {
    auto tidied = text::lossy_utf8(text::trim(line));
    std::string_view view = tidied;
    constexpr std::string_view marker = "msg=\"";
    if (auto start = view.find(marker); start != std::string_view::npos) {
        // Structured loggers escape quotes inside the message (msg="instance \"x\" not
        // found"): the field ends at the first quote that is not escaped.
        std::string message;
        for (auto at = start + marker.size(); at < view.size(); ++at) {
            if (view[at] == '"') return message;
            if (view[at] == '\\' && at + 1 < view.size() && (view[at + 1] == '"' || view[at + 1] == '\\')) ++at;
            message += view[at];
        }
    }
    return std::string(text::first_chars(view, tidy_max_chars));
}

} // namespace tq::runner
