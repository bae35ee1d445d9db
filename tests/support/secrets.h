#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace tq::test {

// The regular files under `root` whose bytes hold `secret`: a secret may live in the
// credential store and in memory, never in a file of the program's.
inline std::vector<std::string> files_holding(const std::filesystem::path& root, std::string_view secret) {
    std::vector<std::string> found;
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        if (!it->is_regular_file(ignored)) continue;
        std::ifstream in(it->path(), std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        if (bytes.find(secret) != std::string::npos) found.push_back(it->path().string());
    }
    return found;
}

} // namespace tq::test
