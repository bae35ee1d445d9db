/*
 * Decodes computer-use requests from JSON with error texts in the argument decoder's style, and
 * holds the mutex-guarded Gate that decides whether a caller may act. set replaces the whole state
 * unless its epoch is older; refusal checks sign-in, enablement, the allowed caller list and an
 * exact epoch match, in that order. perform consults refusal twice and, with no action implemented
 * here, always ends in an error answer.
 */
#include "computer_use/gate.h"

#include "core/try.h"

#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <system_error>

namespace tq::computer_use {
namespace {

// Describes an unexpected value the way the argument decoder does elsewhere.
std::string unexpected(const Json& value) {
    if (value.is_null()) return "null";
    if (value.is_boolean()) return fmt::format("boolean `{}`", value.get<bool>());
    // Unsigned is checked first, so a value above the int64 range is printed as read rather than
    // through int64.
    if (value.is_number_unsigned()) return fmt::format("integer `{}`", value.get<std::uint64_t>());
    if (value.is_number_integer()) return fmt::format("integer `{}`", value.get<std::int64_t>());
    if (value.is_number_float()) return fmt::format("floating point `{}`", value.get<double>());
    if (value.is_string()) return fmt::format("string {}", value.dump());
    if (value.is_array()) return "sequence";
    return "map";
}

std::string invalid_type(const Json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", unexpected(value), expected);
}

std::string invalid_value(const Json& value, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", unexpected(value), expected);
}

// Each reader takes a present, non-null member value.
Result<std::string> read_text(const Json& v) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    return v.get<std::string>();
}

Result<bool> read_bool(const Json& v) {
    if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
    return v.get<bool>();
}

Result<double> read_f64(const Json& v) {
    if (!v.is_number()) return fail(invalid_type(v, "f64"));
    return v.get<double>();
}

Result<std::uint64_t> read_unsigned(const Json& v, std::uint64_t max, std::string_view name) {
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n > max) return fail(invalid_value(v, name));
        return n;
    }
    if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        // Negative values fail: -1 read as u32 gives "invalid value: integer `-1`, expected u32".
        if (n < 0 || static_cast<std::uint64_t>(n) > max) return fail(invalid_value(v, name));
        return static_cast<std::uint64_t>(n);
    }
    return fail(invalid_type(v, name));
}

Result<std::int64_t> read_i64(const Json& v) {
    if (v.is_number_unsigned()) {
        // Values above INT64_MAX, e.g. 9223372036854775808, are rejected rather than wrapped to a
        // negative number.
        if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return fail(invalid_value(v, "i64"));
        }
        return static_cast<std::int64_t>(v.get<std::uint64_t>());
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return fail(invalid_type(v, "i64"));
}

template <typename T, typename Reader>
Result<void> optional_member(const Json& payload, const char* name, std::optional<T>& out, Reader read) {
    auto it = payload.find(name);
    // Absent and null members both leave the optional empty; only a present, non-null value of the
    // wrong type fails.
    if (it == payload.end() || it->is_null()) return {};
    auto value = TRY(read(*it));
    // Converts the reader's result to the optional's value type T.
    out = static_cast<T>(value);
    return {};
}

Result<std::string> required_text(const Json& payload, const char* name) {
    auto it = payload.find(name);
    // Unlike the optional members, a null value here is not treated as absent and fails as a type
    // error.
    if (it == payload.end()) return fail(fmt::format("missing field `{}`", name));
    return read_text(*it);
}

} // namespace

Result<ComputerUseRequest> parse_request(const Json& payload) {
    if (!payload.is_object()) return fail(invalid_type(payload, "struct ComputerUseRequest"));
    ComputerUseRequest request;
    auto action = TRY(required_text(payload, "action"));
    request.action = std::move(action);
    auto caller = TRY(required_text(payload, "callerId"));
    request.caller_id = std::move(caller);
    // An absent epoch leaves the field as the request default-constructs it; a null one fails as
    // an invalid type.
    if (auto it = payload.find("epoch"); it != payload.end()) {
        auto epoch = TRY(read_unsigned(*it, std::numeric_limits<std::uint64_t>::max(), "u64"));
        request.epoch = epoch;
    }

    auto u32 = [](const Json& v) { return read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32"); };
    // All members are decoded eagerly into this array, and the loop then returns the first failure
    // in the listed order, e.g. a bad "x" is reported before a bad "key".
    Result<void> steps[] = {
        optional_member(payload, "screen", request.screen, u32),
        optional_member(payload, "x", request.x, read_f64),
        optional_member(payload, "y", request.y, read_f64),
        optional_member(payload, "button", request.button, read_text),
        optional_member(payload, "count", request.count, read_i64),
        optional_member(payload, "text", request.text, read_text),
        optional_member(payload, "key", request.key, read_text),
        optional_member(payload, "command", request.command, read_bool),
        optional_member(payload, "shift", request.shift, read_bool),
        optional_member(payload, "option", request.option, read_bool),
        optional_member(payload, "control", request.control, read_bool),
        optional_member(payload, "dx", request.dx, read_i64),
        optional_member(payload, "dy", request.dy, read_i64),
    };
    for (auto& step : steps) TRY(std::move(step));
    return request;
}

void Gate::set(const Settings& settings) {
    std::lock_guard lock(m_mutex);
    // A late update from before the current settings must not reopen what they closed.
    if (settings.epoch < m_epoch) return;
    // Equal epochs pass the check above, so repeating an epoch overwrites the state, e.g. of two
    // sets with epoch 5 the second stays.
    m_signed_in = settings.signed_in;
    // Enabling requires being signed in, so signed_in false with enabled true is stored as
    // disabled.
    m_enabled = settings.enabled && settings.signed_in;
    m_allowed = std::set<std::string>(settings.allowed.begin(), settings.allowed.end());
    m_epoch = settings.epoch;
}

std::optional<std::string> Gate::refusal(const std::string& caller_id, std::uint64_t epoch) const {
    std::unique_lock lock(m_mutex, std::defer_lock);
    // If locking throws, refusal answers as if the feature were off, so a locking failure never
    // lets an action through.
    try {
        lock.lock();
    } catch (const std::system_error&) {
        return std::string(off_text);
    }
    if (!m_signed_in) return std::string(not_signed_in_text);
    if (!m_enabled) return std::string(off_text);
    if (!m_allowed.contains(caller_id)) return std::string(tool_not_allowed_text);
    // A request from before or after the latest settings is refused, e.g. epoch 4 after a set with
    // epoch 5.
    if (epoch != m_epoch) return std::string(off_text);
    return std::nullopt;
}

std::uint64_t Gate::epoch() const {
    std::lock_guard lock(m_mutex);
    return m_epoch;
}

bool Gate::enabled() const {
    std::lock_guard lock(m_mutex);
    return m_enabled;
}

Json perform(const Gate& gate, const ComputerUseRequest& request) {
    auto answer = [](std::string text) {
        Json result = Json::object();
        result["text"] = std::move(text);
        result["isError"] = true;
        return result;
    };
    if (auto refused = gate.refusal(request.caller_id, request.epoch)) return answer(*refused);
    // Checked again right before acting, as an acting build would do after preparing the
    // action; this build has no action to take, so the platform's answer follows.
    if (auto refused = gate.refusal(request.caller_id, request.epoch)) return answer(*refused);
    // Reached only when both checks pass; the result is still an error carrying
    // not_available_text.
    return answer(not_available_text);
}

} // namespace tq::computer_use
