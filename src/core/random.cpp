#include "core/random.h"

#include <vector>

namespace tq::random {

Result<std::string> hex(std::size_t count) {
    std::vector<unsigned char> bytes(count);
    if (auto filled = fill(bytes); !filled) return fail(filled.error());
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(count * 2);
    for (unsigned char byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 15]);
    }
    return text;
}

} // namespace tq::random
