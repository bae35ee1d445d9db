#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace tq::lib {

class Runtime;

// One invocation from the web UI: the JSON argument object, or for the raw-body
// command the bytes of the body (`raw` set) and the request headers (names in lower
// case).
struct Call {
    std::string command;
    Json args = Json::object();
    bool raw = false;
    std::string body;
    std::map<std::string, std::string> headers;
};

// The largest raw body a command takes, and the error it answers to a larger one.
struct RawBodyLimit {
    std::size_t bytes = 0;
    std::string too_large;
};

// Completes an invocation exactly once, from any thread. Dropping a Reply without
// answering answers with an error so that the page never waits forever.
class Reply {
public:
    using Sink = std::function<void(Result<Json>)>;
    Reply() = default;
    explicit Reply(Sink sink);
    Reply(Reply&&) noexcept;
    Reply& operator=(Reply&&) noexcept;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply();

    void operator()(Result<Json> outcome);

private:
    Sink m_sink;
};

// Decodes a command's arguments by their camelCase keys. Every failure reads
// "invalid args `key` for command `name`: reason", the reason from the decoder.
class Args {
public:
    explicit Args(const Call& call);

    [[nodiscard]] Result<std::string> string(std::string_view key) const;
    [[nodiscard]] Result<bool> boolean(std::string_view key) const;
    [[nodiscard]] Result<std::uint64_t> u64(std::string_view key) const;
    [[nodiscard]] Result<std::uint32_t> u32(std::string_view key) const;
    [[nodiscard]] Result<std::int64_t> i64(std::string_view key) const;
    [[nodiscard]] Result<double> number(std::string_view key) const;
    [[nodiscard]] Result<std::vector<std::string>> strings(std::string_view key) const;
    [[nodiscard]] Result<Json> object(std::string_view key) const;
    [[nodiscard]] Result<Json> array(std::string_view key) const;
    // Any JSON value, present (null counts as present).
    [[nodiscard]] Result<Json> value(std::string_view key) const;

    // Optional parameters: a missing key or null gives nullopt.
    [[nodiscard]] Result<std::optional<std::string>> optional_string(std::string_view key) const;
    [[nodiscard]] Result<std::optional<std::uint64_t>> optional_u64(std::string_view key) const;
    [[nodiscard]] Result<std::optional<std::uint32_t>> optional_u32(std::string_view key) const;
    [[nodiscard]] Result<std::optional<std::int64_t>> optional_i64(std::string_view key) const;

    // The error for a key whose value the caller decoded itself and found wanting.
    [[nodiscard]] std::string invalid(std::string_view key, std::string_view reason) const;

private:
    [[nodiscard]] Result<const Json*> present(std::string_view key) const;
    [[nodiscard]] const Json* find(std::string_view key) const;

    const std::string& m_command;
    const Json& m_args;
};

// The command surface: each feature adds its commands here beside their handlers,
// and the webview bridge (or the developer tool) invokes them by exact name.
class Commands {
public:
    // Short work on the receiving thread; must not block.
    using Immediate = std::function<Result<Json>(const Call&)>;
    // Runs on a blocking worker; returns its answer.
    using Blocking = std::function<Result<Json>(const Call&)>;
    // Starts on a pool worker and answers through the Reply when done, possibly later
    // and from another thread (waits that must not hold a worker use this).
    using Async = std::function<void(Call, Reply)>;

    explicit Commands(Runtime& runtime);

    void add_immediate(std::string name, Immediate handler);
    void add_blocking(std::string name, Blocking handler);
    void add_async(std::string name, Async handler);

    // Lets a command take a raw body up to `limit.bytes`: a larger one is refused with
    // `limit.too_large` while it is still being read, so that it is never held whole.
    void set_raw_body_limit(std::string_view name, RawBodyLimit limit);
    // The raw body limit a command declared, if any.
    [[nodiscard]] std::optional<RawBodyLimit> raw_body_limit(std::string_view name) const;

    [[nodiscard]] bool contains(std::string_view name) const;
    [[nodiscard]] std::vector<std::string> names() const;

    // Looks the name up exactly (case-sensitive); an unknown name runs nothing.
    void invoke(Call call, Reply reply) const;

private:
    enum class Kind { Immediate, Blocking, Async };
    struct Entry {
        Kind kind;
        Immediate immediate;
        Async async;
        std::optional<RawBodyLimit> raw_body_limit;
    };
    void add(std::string name, Entry entry);

    Runtime& m_runtime;
    std::unordered_map<std::string, Entry> m_table;
};

// The error for a command name that is not in the table.
[[nodiscard]] std::string unknown_command(std::string_view name);

} // namespace tq::lib
