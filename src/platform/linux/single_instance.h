#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "lib/app.h"

namespace tq::platform {

inline constexpr const char* instance_socket_name = "dev.tessavel.quorvan.instance";

// What a second launch hands to the running instance.
using Launch = lib::Launch;

// A launch as it travels on the instance socket: one line of JSON, `args` (an array of
// strings) and `cwd`, ended by a line feed.
[[nodiscard]] std::string launch_line(const Launch& launch);

// Reads the launch a connected peer sends: nothing when it sends no readable line
// within `timeout` in all (not per read, so a slow peer cannot hold the instance), or
// more than the largest line a launch may take.
[[nodiscard]] std::optional<Launch> read_launch(int peer, std::chrono::milliseconds timeout);

// The first window-mode process of a user holds the instance lock (flock on a file
// beside the socket, so two starts at once cannot both win) and listens on the
// instance socket; a later one hands its launch over and ends.
class SingleInstance {
public:
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    enum class Role { First, HandedOver };

    // Takes the lock in `folder`, or hands `launch` to the instance that holds it,
    // waiting up to `wait` for it to answer. The instance is set only for the first.
    [[nodiscard]] static Result<Role> claim(const std::filesystem::path& folder, const Launch& launch,
                                            std::unique_ptr<SingleInstance>& instance,
                                            std::chrono::milliseconds wait = std::chrono::seconds(10));

    // Serves second launches on a thread of its own until the object is destroyed;
    // `handler` is called for each, on that thread. Peers of another user are closed
    // unread.
    void serve(std::function<void(Launch)> handler);

private:
    SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path);

    int m_lock_fd;
    int m_listen_fd;
    std::filesystem::path m_socket_path;
    struct Server;
    std::unique_ptr<Server> m_server;
};

} // namespace tq::platform
