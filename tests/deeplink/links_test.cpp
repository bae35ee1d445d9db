#include <gtest/gtest.h>

#include "deeplink/commands.h"
#include "deeplink/links.h"
#include "support/command_harness.h"
#include "support/recording_events.h"

namespace tq::deeplink {
namespace {

// resize pads the 27-character prefix with 'x' up to exactly the given byte count, so
// link_of_size(2048) is the longest link that is accepted.
std::string link_of_size(std::size_t bytes) {
    std::string link = "tessavel-quorvan://open?id=";
    link.resize(bytes, 'x');
    return link;
}

// The scheme is matched without regard to case and must be followed directly by a colon, with or
// without slashes; 2048 bytes pass and 2049 do not.
TEST(DeepLinks, AcceptanceRule) {
    struct Case {
        std::string link;
        bool accepted;
    } cases[] = {
        {"tessavel-quorvan://decision/1", true},
        {"TESSAVEL-QUORVAN://decision/1", true},
        {"Tessavel-Quorvan:x", true},
        {link_of_size(2048), true},
        {link_of_size(2049), false},
        {"https://tessavel.dev/decision/1", false},
        {"tessavel-quorvan", false},
        {"tessavel-quorvanx:y", false},
    };
    for (const auto& c : cases) EXPECT_EQ(accepts(c.link), c.accepted) << c.link.substr(0, 40);
}

TEST(DeepLinks, ArgumentsThatAreOurLinksAreNormalized) {
    // Only the scheme is lowercased and the rest keeps its case. The program path, the flag, the
    // foreign link and the link containing a space are all left out.
    const std::vector<std::string> arguments = {"/usr/bin/tessavel-quorvan", "--background",
                                                "TESSAVEL-QUORVAN://Decision/AbC", "https://x.test/",
                                                "tessavel-quorvan:two words", "tessavel-quorvan:b"};
    EXPECT_EQ(links_in_arguments(arguments),
              (std::vector<std::string>{"tessavel-quorvan://Decision/AbC", "tessavel-quorvan:b"}));
}

class DeepLinkQueueTest : public ::testing::Test {
protected:
    PendingLinks queue;
    test::RecordingEvents events;
    test::FakeShell shell;
};

TEST_F(DeepLinkQueueTest, ABatchQueuesOnlyOurLinksAndEmitsOnce) {
    const std::vector<std::string> batch = {"https://example.com/", "tessavel-quorvan://a", "tessavel-quorvan://b"};
    EXPECT_EQ(queue_links(queue, shell, events, batch), 2u);
    EXPECT_EQ(events.named("deeplink://pending").size(), 1u);
    EXPECT_EQ(shell.shows, 1);

    const std::vector<std::string> foreign = {"https://example.com/", link_of_size(2049)};
    EXPECT_EQ(queue_links(queue, shell, events, foreign), 0u);
    EXPECT_EQ(events.named("deeplink://pending").size(), 1u);
    EXPECT_EQ(shell.shows, 1);
    EXPECT_EQ(queue.take(), (std::vector<std::string>{"tessavel-quorvan://a", "tessavel-quorvan://b"}));
}

TEST_F(DeepLinkQueueTest, TheReceiverDropsMalformedNotificationsWhole) {
    // A payload must be a JSON array whose elements are all accepted links. One bad element drops
    // the whole payload, so the valid first entries here never reach the queue.
    for (const char* payload : {"not json", "{\"url\":\"tessavel-quorvan:a\"}", "[\"tessavel-quorvan:a\", 3]",
                                "[\"tessavel-quorvan:a\", \"no scheme\"]"}) {
        receive_new_links(queue, shell, events, payload);
    }
    EXPECT_TRUE(queue.take().empty());
    EXPECT_TRUE(events.events().empty());

    receive_new_links(queue, shell, events, R"(["TESSAVEL-QUORVAN:Item/X"])");
    EXPECT_EQ(queue.take(), std::vector<std::string>{"tessavel-quorvan:Item/X"});
    EXPECT_EQ(events.named("deeplink://pending").size(), 1u);
}

TEST(DeepLinkTake, ReturnsLinksInOrderThenNothing) {
    test::CommandHarness harness;
    deeplink::register_commands(harness.app);

    const std::vector<std::string> first = {"tessavel-quorvan://one"};
    const std::vector<std::string> second = {"tessavel-quorvan://two"};
    queue_links(pending_links(), harness.shell, harness.events, first);
    queue_links(pending_links(), harness.shell, harness.events, second);
    auto taken = harness.invoke("deeplink_take");
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, Json::array({"tessavel-quorvan://one", "tessavel-quorvan://two"}));
    EXPECT_EQ(*harness.invoke("deeplink_take"), Json::array());
}

// The launch that started the program and every later one hand over their links; the
// scheme is registered once, at start, for the program itself.
TEST(DeepLinkLaunches, StartAndSecondLaunchTakeTheirLinks) {
    test::CommandHarness harness;
    std::vector<std::string> registered;
    // The second argument registers the scheme for the program; this lambda records the scheme and
    // the program's file name and registers nothing.
    deeplink::register_commands(harness.app, [&](std::string_view scheme, const std::filesystem::path& program) {
        registered.push_back(std::string(scheme) + " " + program.filename().string());
        return Result<void>();
    });
    (void)pending_links().take();

    // The queue is shared across tests, hence the take just above; the link among the start
    // arguments is queued here.
    harness.app.run_start_hooks({{"tessavel-quorvan", "tessavel-quorvan://first", "--background"}, "/"});
    EXPECT_EQ(registered.size(), 1u);
    EXPECT_TRUE(registered.at(0).starts_with("tessavel-quorvan ")) << registered.at(0);
    // An argument that is not a link queues nothing and emits nothing, so the pending count below
    // is two: one for each launch that brought a link.
    harness.app.run_second_launch_hooks({{"tessavel-quorvan", "not-a-link"}, "/"});
    harness.app.run_second_launch_hooks({{"tessavel-quorvan", "TESSAVEL-QUORVAN://second"}, "/"});
    EXPECT_EQ(*harness.invoke("deeplink_take"), Json::array({"tessavel-quorvan://first", "tessavel-quorvan://second"}));
    EXPECT_EQ(harness.events.named("deeplink://pending").size(), 2u);
    EXPECT_EQ(registered.size(), 1u);
}

} // namespace
} // namespace tq::deeplink
