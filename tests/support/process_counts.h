#pragma once

#include <cstddef>
#include <filesystem>
#include <iterator>
#include <ostream>

namespace tq::test {

// What this process holds, counted from /proc: open descriptors and threads. Load
// tests compare them before and after to find a connection or a thread left behind.
struct ProcessCounts {
    std::size_t descriptors = 0;
    std::size_t threads = 0;

    bool operator==(const ProcessCounts&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const ProcessCounts& counts) {
        return out << counts.descriptors << " descriptors, " << counts.threads << " threads";
    }

    static ProcessCounts now() {
        std::error_code ignored;
        auto count = [&](const char* folder) {
            return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder, ignored), {}));
        };
        return {count("/proc/self/fd"), count("/proc/self/task")};
    }
};

} // namespace tq::test
