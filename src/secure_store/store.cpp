#include "secure_store/store.h"

#include "core/try.h"

#include <fmt/format.h>
#include <limits>

namespace tq::secure_store {
namespace {

// Length in bytes of the UTF-8 sequence that starts with `lead`.
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;  // a stray byte counts on its own
}

} // namespace

std::size_t utf16_units(std::string_view text) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = sequence_length(static_cast<unsigned char>(text[i]));
        units += length == 4 ? 2 : 1;
        i += length;
    }
    return units;
}

std::vector<std::string_view> split_chunks(std::string_view text) {
    std::vector<std::string_view> chunks;
    std::size_t start = 0;
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = std::min(sequence_length(static_cast<unsigned char>(text[i])), text.size() - i);
        std::size_t width = length == 4 ? 2 : 1;
        if (units + width > chunk_units) {
            chunks.push_back(text.substr(start, i - start));
            start = i;
            units = 0;
        }
        units += width;
        i += length;
    }
    if (start < text.size()) chunks.push_back(text.substr(start));
    return chunks;
}

std::optional<std::uint64_t> parse_chunk_count(std::string_view rest) {
    if (rest.starts_with('+')) rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    std::uint64_t count = 0;
    for (char c : rest) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (count > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        count = count * 10 + digit;
    }
    return count;
}

std::string chunk_account(std::string_view key, std::uint64_t index) { return fmt::format("{}#{}", key, index); }

std::mutex& store_lock() {
    static std::mutex* lock = new std::mutex();
    return *lock;
}

Result<std::optional<std::string>> SecureStore::get(const std::string& key) {
    std::lock_guard lock(store_lock());
    auto main = TRY(m_backend.read(key));
    if (!main) return std::optional<std::string>{};
    std::string& text = *main;
    if (!text.starts_with(chunk_header)) return main;
    auto count = parse_chunk_count(std::string_view(text).substr(chunk_header.size()));
    // A header without a readable count is an ordinary value that happens to look alike.
    if (!count) return main;

    std::string value;
    for (std::uint64_t i = 0; i < *count; ++i) {
        auto chunk = TRY(m_backend.read(chunk_account(key, i)));
        if (!chunk) return fail(fmt::format("credential {} is missing part {}", key, i));
        value += *chunk;
    }
    return std::optional<std::string>(std::move(value));
}

Result<void> SecureStore::set(const std::string& key, std::string_view value) {
    std::lock_guard lock(store_lock());
    // A short value that itself reads as a chunk header would come back as something
    // else; it goes through the chunked form (one chunk) instead.
    bool looks_chunked =
        value.starts_with(chunk_header) && parse_chunk_count(value.substr(chunk_header.size())).has_value();
    if (utf16_units(value) <= chunk_units && !looks_chunked) {
        TRY(m_backend.write(key, std::string(value)));
        return remove_leftovers(key, 0);
    }
    auto chunks = split_chunks(value);
    // Chunks first and the header last: a failure on the way leaves the main entry, and
    // so what readers get, as it was.
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        TRY(m_backend.write(chunk_account(key, i), std::string(chunks[i])));
    }
    auto header = fmt::format("{}{}", chunk_header, chunks.size());
    TRY(m_backend.write(key, header));
    return remove_leftovers(key, chunks.size());
}

Result<void> SecureStore::remove(const std::string& key) {
    std::lock_guard lock(store_lock());
    TRY(m_backend.remove(key));
    return remove_leftovers(key, 0);
}

Result<void> SecureStore::remove_leftovers(const std::string& key, std::uint64_t from) {
    for (std::uint64_t i = from; i < cleanup_bound; ++i) {
        auto removed = TRY(m_backend.remove(chunk_account(key, i)));
        if (!removed) return {};
    }
    return {};
}

} // namespace tq::secure_store
