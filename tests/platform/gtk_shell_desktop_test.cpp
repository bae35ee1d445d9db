/*
 * Checks that GtkBackend::notify puts a Notify call on the session bus, watched by dbus-monitor in
 * a child process. The monitor must have acquired its bus name before the notification is sent, or
 * the call could pass unseen, and a random title ties the match to this run alone.
 */
#include <gtest/gtest.h>

#include "core/random.h"
#include "platform/linux/gtk_shell.h"
#include "support/child_program.h"
#include "support/temp_home.h"

namespace tq::platform {
namespace {

using namespace std::chrono_literals;

TEST(GtkShellNotifications, ANotificationReachesTheSessionBus) {
    auto folder = test::make_temp_dir();
    test::ChildProgram monitor(
        "/usr/bin/dbus-monitor",
        {"--session", "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"},
        folder / "monitor.log");
    // The monitor says hello on the bus before it reports anything else.
    ASSERT_TRUE(monitor.wait_for_output("NameAcquired", 10s)) << monitor.output();

    const std::string title = "Quorvan test " + random::hex(6).value();
    GtkBackend backend;
    auto shown = backend.notify(title, "");
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_TRUE(monitor.wait_for_output("string \"" + title + "\"", 10s)) << monitor.output();
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace tq::platform
