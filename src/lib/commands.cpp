/*
 * Commands maps each exact name to an entry of one of three kinds. invoke answers an Immediate
 * entry on the calling thread, hands a Blocking one to the runtime's blocking workers and passes
 * an Async one to its pool. A Reply fires its sink at most once and turns a dropped or overwritten
 * Reply into an error. Args reads typed values out of the call's JSON object, and each failure
 * names the key and the command.
 */
#include "lib/commands.h"

#include <algorithm>
#include <fmt/format.h>
#include <stdexcept>

#include "core/try.h"
#include "lib/runtime.h"

namespace tq::lib {

Reply::Reply(Sink sink) : m_sink(std::move(sink)) {}

// The moved-from sink is cleared so that only the new owner answers; the old one's destructor then
// does nothing.
Reply::Reply(Reply&& other) noexcept : m_sink(std::move(other.m_sink)) { other.m_sink = nullptr; }

Reply& Reply::operator=(Reply&& other) noexcept {
    if (this != &other) {
        // An unanswered Reply that is overwritten is answered with an error first, so its page is
        // not left waiting.
        if (m_sink) m_sink(fail("the command ended without an answer"));
        m_sink = std::move(other.m_sink);
        other.m_sink = nullptr;
    }
    return *this;
}

Reply::~Reply() {
    if (m_sink) m_sink(fail("the command ended without an answer"));
}

void Reply::operator()(Result<Json> outcome) {
    if (!m_sink) return;
    // The sink is taken out before it is called, so a second call, or the destructor, finds it
    // empty, even if the sink reenters this Reply.
    auto sink = std::move(m_sink);
    m_sink = nullptr;
    sink(std::move(outcome));
}

// Only references are kept, so the Call must outlive this Args.
Args::Args(const Call& call) : m_command(call.command), m_args(call.args) {}

std::string Args::invalid(std::string_view key, std::string_view reason) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, m_command, reason);
}

// When the arguments are not an object, no key is found, so every required getter then fails as
// missing.
const Json* Args::find(std::string_view key) const {
    if (!m_args.is_object()) return nullptr;
    auto it = m_args.find(key);
    return it == m_args.end() ? nullptr : &*it;
}

Result<const Json*> Args::present(std::string_view key) const {
    const Json* found = find(key);
    if (found == nullptr) {
        return fail(invalid(key, fmt::format("command {} missing required key {}", m_command, key)));
    }
    return found;
}

namespace {

std::string wrong_type(const Json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", json_kind(value), expected);
}

} // namespace

Result<std::string> Args::string(std::string_view key) const {
    const Json& v = *TRY(present(key));
    if (!v.is_string()) return fail(invalid(key, wrong_type(v, "a string")));
    return v.get<std::string>();
}

Result<bool> Args::boolean(std::string_view key) const {
    const Json& v = *TRY(present(key));
    if (!v.is_boolean()) return fail(invalid(key, wrong_type(v, "a boolean")));
    return v.get<bool>();
}

Result<std::uint64_t> Args::u64(std::string_view key) const {
    const Json& v = *TRY(present(key));
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        // A signed value is accepted when it is non-negative: 5 gives 5, while -3 fails with
        // "integer `-3`, expected an unsigned integer".
        if (v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
        return fail(invalid(key, fmt::format("invalid value: integer `{}`, expected an unsigned integer", v.get<std::int64_t>())));
    }
    // A floating-point value, even a whole one such as 2.0, is not an integer here and fails as a
    // wrong type.
    return fail(invalid(key, wrong_type(v, "an unsigned integer")));
}

Result<std::uint32_t> Args::u32(std::string_view key) const {
    const std::uint64_t value = TRY(u64(key));
    // The range is checked on the 64-bit value: 4294967295 passes, while 4294967296 fails with
    // "expected u32".
    if (value > UINT32_MAX) return fail(invalid(key, fmt::format("invalid value: integer `{}`, expected u32", value)));
    return static_cast<std::uint32_t>(value);
}

Result<std::int64_t> Args::i64(std::string_view key) const {
    const Json& v = *TRY(present(key));
    // An unsigned value also counts as an integer, so unsigned values are excluded here and
    // range-checked below.
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        // Only values above INT64_MAX fail: 9223372036854775807 converts, while
        // 9223372036854775808 fails with "expected i64".
        if (n > static_cast<std::uint64_t>(INT64_MAX)) {
            return fail(invalid(key, fmt::format("invalid value: integer `{}`, expected i64", n)));
        }
        return static_cast<std::int64_t>(n);
    }
    return fail(invalid(key, wrong_type(v, "an integer")));
}

Result<double> Args::number(std::string_view key) const {
    const Json& v = *TRY(present(key));
    if (!v.is_number()) return fail(invalid(key, wrong_type(v, "a number")));
    return v.get<double>();
}

Result<std::vector<std::string>> Args::strings(std::string_view key) const {
    const Json& v = *TRY(present(key));
    if (!v.is_array()) return fail(invalid(key, wrong_type(v, "a sequence")));
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& item : v) {
        // One element of the wrong kind fails the whole list, and the error names the key, not the
        // position.
        if (!item.is_string()) return fail(invalid(key, wrong_type(item, "a string")));
        out.push_back(item.get<std::string>());
    }
    return out;
}

Result<Json> Args::object(std::string_view key) const {
    const Json& v = *TRY(present(key));
    if (!v.is_object()) return fail(invalid(key, wrong_type(v, "an object")));
    return v;
}

Result<Json> Args::array(std::string_view key) const {
    const Json& v = *TRY(present(key));
    if (!v.is_array()) return fail(invalid(key, wrong_type(v, "a sequence")));
    return v;
}

Result<Json> Args::value(std::string_view key) const { return *TRY(present(key)); }

Result<std::optional<std::string>> Args::optional_string(std::string_view key) const {
    const Json* found = find(key);
    // A key that is absent or null gives an empty optional; a present value of the wrong type
    // still fails through the required getter.
    if (found == nullptr || found->is_null()) return std::optional<std::string>{};
    return std::optional<std::string>(TRY(string(key)));
}

Result<std::optional<std::uint64_t>> Args::optional_u64(std::string_view key) const {
    const Json* found = find(key);
    if (found == nullptr || found->is_null()) return std::optional<std::uint64_t>{};
    return std::optional<std::uint64_t>(TRY(u64(key)));
}

Result<std::optional<std::uint32_t>> Args::optional_u32(std::string_view key) const {
    const Json* found = find(key);
    if (found == nullptr || found->is_null()) return std::optional<std::uint32_t>{};
    return std::optional<std::uint32_t>(TRY(u32(key)));
}

Result<std::optional<std::int64_t>> Args::optional_i64(std::string_view key) const {
    const Json* found = find(key);
    if (found == nullptr || found->is_null()) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>(TRY(i64(key)));
}

std::string unknown_command(std::string_view name) {
    return fmt::format("Command {} not found", name);
}

Commands::Commands(Runtime& runtime) : m_runtime(runtime) {}

void Commands::add(std::string name, Entry entry) {
    // A duplicate name throws instead of replacing the entry, so two handlers can never share one
    // name.
    if (m_table.contains(name)) throw std::logic_error("command registered twice: " + name);
    m_table.emplace(std::move(name), std::move(entry));
}

void Commands::add_immediate(std::string name, Immediate handler) {
    // Blocking handlers have the same signature as Immediate ones and are stored in the same
    // field; the kind alone decides where they run.
    add(std::move(name), Entry{Kind::Immediate, std::move(handler), {}, {}});
}

void Commands::add_blocking(std::string name, Blocking handler) {
    add(std::move(name), Entry{Kind::Blocking, std::move(handler), {}, {}});
}

void Commands::add_async(std::string name, Async handler) {
    add(std::move(name), Entry{Kind::Async, {}, std::move(handler), {}});
}

void Commands::set_raw_body_limit(std::string_view name, RawBodyLimit limit) {
    auto it = m_table.find(std::string(name));
    // This must come after the command is added; a limit for an unknown name throws.
    if (it == m_table.end()) throw std::logic_error("a raw body limit for a command not registered: " + std::string(name));
    it->second.raw_body_limit = std::move(limit);
}

std::optional<RawBodyLimit> Commands::raw_body_limit(std::string_view name) const {
    auto it = m_table.find(std::string(name));
    if (it == m_table.end()) return std::nullopt;
    return it->second.raw_body_limit;
}

bool Commands::contains(std::string_view name) const { return m_table.contains(std::string(name)); }

// The names are sorted because the table is an unordered map, whose iteration order is
// unspecified.
std::vector<std::string> Commands::names() const {
    std::vector<std::string> out;
    for (const auto& [name, entry] : m_table) out.push_back(name);
    std::ranges::sort(out);
    return out;
}

void Commands::invoke(Call call, Reply reply) const {
    auto it = m_table.find(call.command);
    if (it == m_table.end()) {
        reply(fail(unknown_command(call.command)));
        return;
    }
    const Entry& entry = it->second;
    switch (entry.kind) {
    case Kind::Immediate:
        // This runs inline on the caller's thread, so the answer is given before invoke returns.
        reply(entry.immediate(call));
        return;
    case Kind::Blocking:
    {
        // The reply stays here too, so that a job that cannot run is answered with why.
        auto answer = std::make_shared<Reply>(std::move(reply));
        // The shared pointer lets both the closure and this scope reach the Reply; whichever calls
        // it first answers, and the other call does nothing.
        auto started = m_runtime.spawn_blocking(
            [handler = entry.immediate, call = std::move(call), answer]() mutable { (*answer)(handler(call)); });
        if (!started) (*answer)(fail("could not start a worker: " + started.error()));
        return;
    }
    case Kind::Async:
        // The Reply moves into the task and then to the handler; if the handler drops it
        // unanswered, its destructor answers with an error.
        m_runtime.spawn([handler = entry.async, call = std::move(call), reply = std::move(reply)]() mutable {
            handler(std::move(call), std::move(reply));
        });
        return;
    }
}

} // namespace tq::lib
