/*
 * Exercises the command table: handlers of three kinds (immediate, blocking and async), lookup by
 * exact name, argument validation through Args, bounded blocking work on the runtime's workers,
 * and the App's lifecycle hooks. Every invocation goes through Commands::invoke with a Reply
 * callback. The invoke helper wraps that callback in a promise, so a test can wait for the answer
 * whichever thread gives it. The fixture's members are built in declaration order, and each later
 * member takes references to earlier ones.
 */
#include <condition_variable>
#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <gtest/gtest.h>

#include "app/features.h"
#include "lib/app.h"
#include "support/recording_events.h"

namespace tq::lib {
namespace {

// Runs one invocation to its answer, whatever kind of handler serves it.
Result<Json> invoke(const Commands& commands, std::string name, Json args) {
    std::promise<Result<Json>> answered;
    auto future = answered.get_future();
    Call call;
    call.command = std::move(name);
    call.args = std::move(args);
    commands.invoke(std::move(call), Reply([&](Result<Json> outcome) { answered.set_value(std::move(outcome)); }));
    return future.get();
}

class CommandsTest : public ::testing::Test {
protected:
    Runtime runtime{2};
    Commands commands{runtime};
    test::RecordingEvents events;
    test::FakeShell shell;
    // Declared last, so it is constructed after, and destroyed before, everything it refers to.
    App app{commands, events, shell, runtime};
};

TEST_F(CommandsTest, UnknownAndWronglyCasedNamesRunNothing) {
    int runs = 0;
    commands.add_immediate("show_thing", [&](const Call&) -> Result<Json> {
        ++runs;
        return Json(nullptr);
    });
    // Names must match exactly. A different case, a trailing space, a prefix and the empty string
    // are all unknown, and the error is what unknown_command builds from the name as sent.
    for (const char* name : {"Show_thing", "show_thing ", "show", ""}) {
        auto outcome = invoke(commands, name, Json::object());
        ASSERT_FALSE(outcome) << name;
        EXPECT_EQ(outcome.error(), unknown_command(name));
    }
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(invoke(commands, "show_thing", Json::object()));
    EXPECT_EQ(runs, 1);
}

TEST_F(CommandsTest, ArgumentErrorsNameTheKeyAndTheCommand) {
    int runs = 0;
    // Handlers validate their own arguments through Args and return its error unchanged, so the
    // message format checked below comes from Args alone.
    commands.add_blocking("secure_get", [&](const Call& call) -> Result<Json> {
        auto key = Args(call).string("key");
        if (!key) return fail(key.error());
        ++runs;
        return Json(*key);
    });
    commands.add_immediate("loopback_listen", [&](const Call& call) -> Result<Json> {
        Args args(call);
        auto uris = args.strings("redirectUris");
        if (!uris) return fail(uris.error());
        auto timeout = args.u64("timeoutSecs");
        if (!timeout) return fail(timeout.error());
        ++runs;
        return Json(nullptr);
    });

    // Keys are matched case-sensitively and without renaming, so Key and redirect_uris count as
    // missing. A negative integer read as unsigned is an invalid value, not an invalid type.
    struct Case {
        const char* command;
        Json args;
        std::string error;
    } cases[] = {
        {"secure_get", Json::object(),
         "invalid args `key` for command `secure_get`: command secure_get missing required key key"},
        {"secure_get", Json{{"key", 5}}, "invalid args `key` for command `secure_get`: invalid type: an integer, expected a string"},
        {"secure_get", Json{{"Key", "a"}},
         "invalid args `key` for command `secure_get`: command secure_get missing required key key"},
        {"loopback_listen", Json{{"redirect_uris", Json::array({"http://127.0.0.1:1/cb"})}, {"timeoutSecs", 300}},
         "invalid args `redirectUris` for command `loopback_listen`: command loopback_listen missing required key redirectUris"},
        {"loopback_listen", Json{{"redirectUris", Json::array({1})}, {"timeoutSecs", 300}},
         "invalid args `redirectUris` for command `loopback_listen`: invalid type: an integer, expected a string"},
        {"loopback_listen", Json{{"redirectUris", Json::array()}, {"timeoutSecs", -1}},
         "invalid args `timeoutSecs` for command `loopback_listen`: invalid value: integer `-1`, expected an unsigned integer"},
    };
    for (const auto& c : cases) {
        auto outcome = invoke(commands, c.command, c.args);
        ASSERT_FALSE(outcome) << c.args.dump();
        EXPECT_EQ(outcome.error(), c.error);
    }
    // No case reached the point where the handler counts a run, so validation stopped every one of
    // them.
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(invoke(commands, "secure_get", Json{{"key", "token"}}).value(), "token");
}

TEST_F(CommandsTest, OptionalArgumentsAcceptMissingAndNull) {
    // Optional reads treat a null value and an absent key alike as nullopt, but a value of the
    // wrong type, even a numeric string, is still an error.
    Call call{.command = "lima_logs", .args = Json{{"lines", nullptr}}, .body = {}, .headers = {}};
    EXPECT_EQ(Args(call).optional_u64("lines").value(), std::nullopt);
    call.args = Json::object();
    EXPECT_EQ(Args(call).optional_u64("lines").value(), std::nullopt);
    call.args = Json{{"lines", 20}};
    EXPECT_EQ(Args(call).optional_u64("lines").value(), 20u);
    call.args = Json{{"lines", "20"}};
    EXPECT_FALSE(Args(call).optional_u64("lines"));
    // A body that is not an object behaves as an empty argument object.
    call.args = nullptr;
    EXPECT_EQ(Args(call).optional_string("displayName").value(), std::nullopt);
}

TEST_F(CommandsTest, U32ArgumentsRefuseWhatDoesNotFit) {
    // 4294967295 is the largest u32 and fits. One more overflows with a u32-specific message,
    // while -1 fails earlier because it is not unsigned at all.
    Call call{.command = "lima_create", .args = Json{{"cpus", 4294967295u}, {"diskGib", nullptr}}, .body = {}, .headers = {}};
    EXPECT_EQ(Args(call).u32("cpus").value(), 4294967295u);
    EXPECT_EQ(Args(call).optional_u32("diskGib").value(), std::nullopt);
    call.args = Json{{"cpus", 4294967296u}, {"diskGib", -1}};
    EXPECT_EQ(Args(call).u32("cpus").error(),
              "invalid args `cpus` for command `lima_create`: invalid value: integer `4294967296`, expected u32");
    EXPECT_EQ(Args(call).optional_u32("diskGib").error(),
              "invalid args `diskGib` for command `lima_create`: invalid value: integer `-1`, expected an unsigned integer");
}

TEST_F(CommandsTest, AsyncHandlersMayAnswerLaterFromAnotherThread) {
    std::promise<void> release;
    auto released = release.get_future().share();
    // The handler returns at once and hands the Reply to a detached thread, so the command stays
    // unanswered until released is set.
    commands.add_async("loopback_wait", [released](Call, Reply reply) {
        std::thread([released, reply = std::move(reply)]() mutable {
            released.wait();
            reply(Json("http://127.0.0.1/cb?code=1"));
        }).detach();
    });
    std::promise<Result<Json>> answered;
    auto answer = answered.get_future();
    commands.invoke(Call{.command = "loopback_wait", .args = Json::object(), .body = {}, .headers = {}},
                    Reply([&](Result<Json> outcome) { answered.set_value(std::move(outcome)); }));
    // The 50 ms wait timing out shows that invoke returned without an answer rather than blocking
    // on the handler.
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    release.set_value();
    EXPECT_EQ(answer.get().value(), "http://127.0.0.1/cb?code=1");
}

TEST(BlockingCommands, RunOnABoundedNumberOfWorkersAndAllGetAnswered) {
    // The expectations below hold this runtime to three blocking workers.
    Runtime runtime{2, 3};
    Commands commands{runtime};
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0, most = 0;
    bool released = false;
    commands.add_blocking("shell_slow", [&](const Call&) -> Result<Json> {
        std::unique_lock lock(mutex);
        // most records the peak concurrency. Each handler then waits under the lock until
        // released, so it keeps its worker occupied.
        most = std::max(most, ++running);
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
        --running;
        return Json(true);
    });
    std::vector<std::future<Result<Json>>> answers;
    // Ten calls against three workers: seven must queue and start only as earlier ones finish.
    for (int i = 0; i < 10; ++i) {
        auto answered = std::make_shared<std::promise<Result<Json>>>();
        answers.push_back(answered->get_future());
        commands.invoke(Call{.command = "shell_slow", .args = Json::object(), .body = {}, .headers = {}},
                        Reply([answered](Result<Json> outcome) { answered->set_value(std::move(outcome)); }));
    }
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return running == 3; }));
        // Any fourth worker would have had every chance to start by now.
        changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return running > 3; });
        // released is set while the lock is held, so no handler can miss it between checking the
        // predicate and waiting.
        released = true;
    }
    changed.notify_all();
    // All ten answer true, so the seven queued calls did run after the release. most == 3 shows
    // the bound was reached and never passed.
    for (auto& answer : answers) EXPECT_EQ(answer.get(), Result<Json>(Json(true)));
    EXPECT_EQ(most, 3);
}

// What a worker's thread leaves behind (its thread-local state) is gone once the
// runtime has gone, except for a worker still inside a job, which is let go.
TEST(BlockingCommands, WorkersWithoutAJobHaveEndedWhenTheRuntimeGoes) {
    // Static, so the destructor of a local class, running on a worker thread, can reach the
    // counter without a capture.
    static std::atomic<int> ended{0};
    struct ThreadState {
        ~ThreadState() { ++ended; }
    };
    // Counts a job down once everything it held is gone.
    struct Done {
        std::latch& latch;
        ~Done() { latch.count_down(); }
    };
    std::mutex mutex;
    std::condition_variable changed;
    bool hold_last = true;
    int started = 0;
    std::latch last_done(1);
    {
        // Four workers, one for each job below.
        Runtime runtime{1, 4};
        std::latch done(3);
        for (int i = 0; i < 4; ++i) {
            // The first three jobs count down done and the fourth counts down last_done. The
            // closure owns its Done, so the count drops only when the job's closure is destroyed.
            auto done_mark = std::make_unique<Done>(i < 3 ? done : last_done);
            ASSERT_TRUE(runtime.spawn_blocking([&, i, done_mark = std::move(done_mark)] {
                // Constructed once per worker thread on first use. Its destructor runs, and adds
                // to ended, when that thread exits.
                thread_local ThreadState state;
                (void)&state;
                std::unique_lock lock(mutex);
                ++started;
                changed.notify_all();
                // All four run at once, so that each has a worker of its own.
                changed.wait(lock, [&] { return started == 4; });
                // The fourth job keeps its worker busy until after the runtime has been destroyed.
                if (i == 3) changed.wait(lock, [&] { return !hold_last; });
            }));
        }
        // Waits for the first three closures to be gone. The end of the block then destroys the
        // runtime while the fourth job is still held.
        done.wait();
    }
    // Only the three idle workers have exited. Had the busy one been joined, destroying the
    // runtime would have waited forever on hold_last.
    EXPECT_EQ(ended.load(), 3);
    {
        std::lock_guard lock(mutex);
        hold_last = false;
    }
    changed.notify_all();
    // Releasing the fourth job and waiting for its closure keeps mutex, changed and hold_last,
    // which it references, alive until it has finished.
    last_done.wait();
}

TEST_F(CommandsTest, AReplyDroppedWithoutAnAnswerStillAnswers) {
    // The handler drops its Reply without answering. invoke still receives an error, so a caller
    // waiting on the future is not left hanging.
    commands.add_async("forgetful", [](Call, Reply) {});
    auto outcome = invoke(commands, "forgetful", Json::object());
    ASSERT_FALSE(outcome);
    EXPECT_FALSE(outcome.error().empty());
}

TEST_F(CommandsTest, RegisteredSurfaceAnswersItsFixedCommands) {
    tq::app::register_features(app);
    // register_features installs commands with fixed answers. show_window acts through the fake
    // shell, which counts it in shows.
    EXPECT_EQ(invoke(commands, "wisp_user_agent", Json::object()).value(), "TessavelQuorvan/0.1.61 (desktop)");
    EXPECT_EQ(invoke(commands, "show_window", Json::object()).value(), nullptr);
    EXPECT_EQ(shell.shows, 1);
}

TEST_F(CommandsTest, HooksRunInOrderAndExitHooksOnce) {
    std::vector<std::string> order;
    app.on_start([&](const Launch& launch) { order.push_back("start 1 " + launch.arguments.back()); });
    app.on_second_launch([&](const Launch& launch) { order.push_back("again " + launch.working_dir); });
    app.on_start([&](const Launch&) { order.push_back("start 2"); });
    app.on_exit([&] { order.push_back("exit 1"); });
    app.on_exit([&] { order.push_back("exit 2"); });
    // Each Launch is built as {arguments, working directory}.
    app.run_start_hooks({{"tessavel-quorvan", "--background"}, "/"});
    app.run_second_launch_hooks({{"tessavel-quorvan"}, "/tmp"});
    app.run_second_launch_hooks({{"tessavel-quorvan"}, "/home"});
    app.run_exit_hooks();
    app.run_exit_hooks();
    // Start hooks run in registration order, unaffected by the second-launch registration between
    // them. Second-launch hooks run on every call, and exit hooks run only once even though
    // run_exit_hooks is called twice.
    EXPECT_EQ(order, (std::vector<std::string>{"start 1 --background", "start 2", "again /tmp", "again /home", "exit 1",
                                               "exit 2"}));
}

} // namespace
} // namespace tq::lib
