#include "core/random.h"
#include "core/os_error.h"

#include <cerrno>
#include <cstring>
#include <sys/random.h>
#include <vector>

namespace tq::random {

Result<void> fill(std::span<unsigned char> buffer) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        ssize_t got = getrandom(buffer.data() + done, buffer.size() - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(std::string("random source failed: ") + os_error_text(errno));
        }
        done += static_cast<std::size_t>(got);
    }
    return {};
}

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
