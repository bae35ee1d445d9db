#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "secure_store/backend.h"

namespace tq::secure_store {

// A main entry beginning with this header holds the number of chunks of a long value.
inline constexpr std::string_view chunk_header = "tessavel-chunks:";
// The most UTF-16 code units one entry holds (2560 bytes of UTF-16 on Windows).
inline constexpr std::size_t chunk_units = 1280;
// Leftover chunks are looked for below this index only.
inline constexpr std::uint64_t cleanup_bound = 64;

// The value's length in UTF-16 code units (characters outside the Basic Multilingual
// Plane count 2). The text is UTF-8.
[[nodiscard]] std::size_t utf16_units(std::string_view text);

// Cuts the value into pieces of at most `chunk_units` UTF-16 code units, only between
// characters: a character that would cross the limit starts the next piece.
[[nodiscard]] std::vector<std::string_view> split_chunks(std::string_view text);

// The chunk count after the header: an optional "+", then digits only, fitting 64 bits.
[[nodiscard]] std::optional<std::uint64_t> parse_chunk_count(std::string_view rest);

// The account of chunk `index` of `key`.
[[nodiscard]] std::string chunk_account(std::string_view key, std::uint64_t index);

// Values of any length over a backend whose entries hold at most `chunk_units` each.
// Every operation holds the process-wide store lock for its whole store work, so that
// no reader sees a value while its chunks are being rewritten.
class SecureStore {
public:
    explicit SecureStore(Backend& backend) : m_backend(backend) {}

    // The value, or nullopt when the key has no main entry.
    [[nodiscard]] Result<std::optional<std::string>> get(const std::string& key);
    [[nodiscard]] Result<void> set(const std::string& key, std::string_view value);
    // Deleting a key that was never stored succeeds.
    [[nodiscard]] Result<void> remove(const std::string& key);

private:
    [[nodiscard]] Result<void> remove_leftovers(const std::string& key, std::uint64_t from);

    Backend& m_backend;
};

// The lock shared by every store of the process.
[[nodiscard]] std::mutex& store_lock();

} // namespace tq::secure_store
