#pragma once

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "support/temp_home.h"

namespace tq::test {

// A small tmpfs mounted on a fresh folder for the life of the object, to run a flow
// into a full disk. Mounting needs the right to mount (root, as in CI); `mounted()`
// tells whether it worked, so that a test can skip with a clear message otherwise.
class SmallDisk {
public:
    static constexpr std::size_t page = 4096;

    explicit SmallDisk(std::size_t bytes = 256 * 1024) : m_path(make_temp_dir("tq-disk-")) {
        const std::string command = "mount -t tmpfs -o size=" + std::to_string(bytes) + ",mode=0755 tmpfs '" +
                                    m_path.string() + "' 2>/dev/null";
        m_mounted = std::system(command.c_str()) == 0;
    }
    ~SmallDisk() {
        if (m_mounted) (void)std::system(("umount -l '" + m_path.string() + "'").c_str());
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    [[nodiscard]] bool mounted() const { return m_mounted; }
    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }
    static constexpr const char* cannot_mount = "mounting a small tmpfs needs the right to mount (root)";

    // Fills the disk with a file of its own until nothing is left but `left_pages` pages.
    void fill(std::size_t left_pages = 0) {
        const auto filler = m_path / ".filler";
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return;
        const std::string block(page, 'f');
        std::size_t size = 0;
        for (;;) {
            const ssize_t written = ::write(fd, block.data(), block.size());
            if (written <= 0) break;
            size += static_cast<std::size_t>(written);
        }
        const std::size_t keep = size > left_pages * page ? size - left_pages * page : 0;
        (void)::ftruncate(fd, static_cast<off_t>(keep / page * page));
        ::close(fd);
    }

private:
    std::filesystem::path m_path;
    bool m_mounted = false;
};

} // namespace tq::test
