// The system random source on Linux.
#include <cerrno>
#include <sys/random.h>

#include "core/os_error.h"
#include "core/random.h"

namespace tq::random {

// getrandom may return fewer bytes than asked, so done counts the bytes filled until the whole
// span is. An empty span returns without any call.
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

} // namespace tq::random
