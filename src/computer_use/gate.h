#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace tq::computer_use {

inline constexpr const char* not_signed_in_text = "Sign in to Tessavel Quorvan to use this computer.";
inline constexpr const char* off_text = "Computer use is off. Turn it on in Settings \u2192 Computer use.";
inline constexpr const char* tool_not_allowed_text =
    "This tool isn't allowed to use this computer. Turn it on for the tool in Settings \u2192 Computer use.";
inline constexpr const char* not_available_text = "Computer use on this computer is not available yet.";

// One action an AI tool asks for, as the web UI forwards it: the tool's arguments plus
// who asks and against which settings epoch it was checked.
struct ComputerUseRequest {
    std::string action;
    std::string caller_id;
    std::uint64_t epoch = 0;
    std::optional<std::uint32_t> screen;
    std::optional<double> x;
    std::optional<double> y;
    std::optional<std::string> button;
    std::optional<std::int64_t> count;
    std::optional<std::string> text;
    std::optional<std::string> key;
    std::optional<bool> command;
    std::optional<bool> shift;
    std::optional<bool> option;
    std::optional<bool> control;
    std::optional<std::int64_t> dx;
    std::optional<std::int64_t> dy;
};

// Reads a request object. The error is the decoder's reason (a missing member, or a
// value of the wrong kind), to be wrapped into the argument error of the command.
[[nodiscard]] Result<ComputerUseRequest> parse_request(const Json& payload);

// The host's own copy of the person's computer-use decision. Every request is checked
// against it, so that a stale or forged request from the page side cannot act.
class Gate {
public:
    struct Settings {
        bool signed_in = false;
        bool enabled = false;
        std::vector<std::string> allowed;
        std::uint64_t epoch = 0;
    };

    // Updates older than the stored epoch are dropped; an equal epoch replaces.
    void set(const Settings& settings);

    // The refusal sentence, or nullopt when the caller may act.
    [[nodiscard]] std::optional<std::string> refusal(const std::string& caller_id, std::uint64_t epoch) const;

    [[nodiscard]] bool enabled() const;
    // The newest epoch the gate took: a page that starts again counts on from above it,
    // so that its first update is not dropped as older.
    [[nodiscard]] std::uint64_t epoch() const;

private:
    mutable std::mutex m_mutex;
    bool m_signed_in = false;
    bool m_enabled = false;
    std::set<std::string> m_allowed;
    std::uint64_t m_epoch = 0;
};

// The answer to one request: refused by the gate, or not available on this platform.
// Always an error result without a picture.
[[nodiscard]] Json perform(const Gate& gate, const ComputerUseRequest& request);

} // namespace tq::computer_use
