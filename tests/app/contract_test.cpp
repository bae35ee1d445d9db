// The host's half of the contract check: every command the program registers and every
// event it emits is in the one list of web/src/host/contract.json (for the page, or as
// the host's own with the reason the page leaves it alone), and the list names nothing
// the host lacks. The page's half, web/src/host/contract.test.ts, checks the same list
// against the TypeScript contract, so a command added on one side only fails one of them.
#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

#include "acp/sessions.h"
#include "app/features.h"
#include "deeplink/links.h"
#include "http/websocket.h"
#include "lib/page_events.h"
#include "mcp/host.h"
#include "runner/lima_runner.h"
#include "shell/tray_menu.h"
#include "support/command_harness.h"
#include "updater/commands.h"

namespace tq::app {
namespace {

// What the host offers. disagreements turns both lists into sets, so their order and any repeats
// do not matter.
struct Surface {
    std::vector<std::string> commands;
    std::vector<std::string> events;
};

// Collects the names in the array under `key`. If the array is missing or is not an array, it
// records one problem and returns an empty set, so the later checks still run and report each name
// as one-sided. Entries that are not strings, and names listed twice, are recorded as problems; a
// repeated name stays in the set once.
std::set<std::string> strings_of(const Json& list, const char* key, std::vector<std::string>& problems) {
    std::set<std::string> names;
    auto found = list.find(key);
    if (found == list.end() || !found->is_array()) {
        problems.push_back(std::string("the list has no array `") + key + "`");
        return names;
    }
    for (const auto& name : *found) {
        if (!name.is_string()) problems.push_back(std::string("`") + key + "` holds a name that is not a string");
        else if (!names.insert(name.get<std::string>()).second) {
            problems.push_back("`" + name.get<std::string>() + "` is listed twice in `" + key + "`");
        }
    }
    return names;
}

// Where the host and the list disagree, one sentence each; empty when they agree.
std::vector<std::string> disagreements(const Surface& host, const Json& list) {
    std::vector<std::string> problems;
    // Nothing else can be checked without an object, so this is the only sentence returned.
    if (!list.is_object()) return {"the list is not a JSON object"};
    // All checks add to the same problems list, so one call reports every disagreement at once.
    const auto page_commands = strings_of(list, "commands", problems);
    const auto events = strings_of(list, "events", problems);
    // The hostOnly keys, each a command that the page leaves to the host.
    std::set<std::string> own;
    auto host_only = list.find("hostOnly");
    if (host_only == list.end() || !host_only->is_object()) {
        problems.push_back("the list has no object `hostOnly`");
    } else {
        // Each hostOnly key names a command, and its value must be a non-empty string giving the
        // reason.
        for (const auto& [name, reason] : host_only->items()) {
            own.insert(name);
            if (!reason.is_string() || reason.get<std::string>().empty()) {
                problems.push_back("host-only command `" + name + "` gives no reason why the page does not use it");
            }
            // A command belongs to exactly one side: the page or the host.
            if (page_commands.contains(name)) {
                problems.push_back("command `" + name + "` is listed both for the page and as the host's own");
            }
        }
    }

    // Each command the host registers must appear under either commands or hostOnly.
    const std::set<std::string> registered(host.commands.begin(), host.commands.end());
    for (const auto& name : registered) {
        if (!page_commands.contains(name) && !own.contains(name)) {
            problems.push_back("command `" + name +
                               "` is registered by the host but not in the list: declare it for the page, or list "
                               "it under hostOnly with the reason the page does not use it");
        }
    }
    // The reverse direction, checked separately for each side of the list so that the message says
    // which side holds the extra name.
    for (const auto& name : page_commands) {
        if (!registered.contains(name)) problems.push_back("command `" + name + "` is in the list but the host does not register it");
    }
    for (const auto& name : own) {
        if (!registered.contains(name)) {
            problems.push_back("host-only command `" + name + "` is in the list but the host does not register it");
        }
    }

    // Events have no host-only group: the emitted set and the list's events must match exactly in
    // both directions.
    const std::set<std::string> emitted(host.events.begin(), host.events.end());
    for (const auto& name : emitted) {
        if (!events.contains(name)) problems.push_back("event `" + name + "` is emitted by the host but not in the list");
    }
    for (const auto& name : events) {
        if (!emitted.contains(name)) problems.push_back("event `" + name + "` is in the list but the host does not emit it");
    }
    return problems;
}

// Every command of the program: the features' and window mode's own question for events.
std::vector<std::string> registered_commands() {
    lib::PageEvents page_events;
    test::CommandHarness harness;
    // Registers every feature on a harness that needs no window, the way the program does.
    register_features(harness.app);
    lib::add_next_events_command(harness.commands, page_events);
    // These are the names as registered; duplicates would already have failed at registration.
    auto names = harness.commands.names();
    std::sort(names.begin(), names.end());
    return names;
}

// Every event the host emits, by the names its emitters use.
std::vector<std::string> emitted_events() {
    // Only the events named here are compared, so a new emitter's name constant has to be added to
    // this list.
    return {std::string(lib::tick_event),         std::string(shell::navigate_event),
            std::string(deeplink::pending_event), std::string(http::websocket_event),
            std::string(mcp::call_event),         std::string(acp::message_event),
            std::string(acp::exit_event),         std::string(runner::lima_progress_event),
            std::string(updater::progress_event)};
}

TEST(ContractTest, TheHostAndTheListAgree) {
    // TQ_SOURCE_DIR is joined to the path as a string literal, so it must be defined as one when
    // the test is built.
    std::ifstream file(TQ_SOURCE_DIR "/web/src/host/contract.json");
    ASSERT_TRUE(file) << "the contract list cannot be read";
    // Parsing without exceptions: text that is not valid JSON gives a discarded value that is not
    // an object, which disagreements reports as "the list is not a JSON object".
    const Json list = Json::parse(file, nullptr, false);
    const auto problems = disagreements({registered_commands(), emitted_events()}, list);
    // Each problem is its own failure, so all of them show in one run.
    for (const auto& problem : problems) ADD_FAILURE() << problem;
}

// Commands registered twice fail at registration; two emitters must not share a name either.
TEST(ContractTest, EveryEventHasANameOfItsOwn) {
    const auto events = emitted_events();
    // The set is smaller than the vector exactly when some name repeats.
    EXPECT_EQ(std::set<std::string>(events.begin(), events.end()).size(), events.size());
}

// The comparison itself, on a small list: each one-sided name is caught, and a list
// that agrees passes.
TEST(ContractTest, OneSidedNamesAreCaught) {
    // Two commands and one event; the agreeing list puts window_info under hostOnly.
    const Surface host{{"secure_get", "window_info"}, {"navigate"}};
    const Json agreeing = Json::parse(R"({"commands": ["secure_get"], "events": ["navigate"],
                                          "hostOnly": {"window_info": "the automation build's"}})");
    EXPECT_EQ(disagreements(host, agreeing), std::vector<std::string>{});

    struct Case {
        const char* what;
        Surface host;
        const char* list;
        const char* expected;
    };
    // Each case breaks one thing in the agreeing setup. Only the expected sentence is required to
    // be among the problems, and others may appear as well. For example, the last case also lacks
    // hostOnly, and it leaves window_info and navigate one-sided: four problems in all.
    const Case cases[] = {
        {"a command only the host registers", {{"secure_get", "window_info", "secure_set"}, {"navigate"}},
         R"({"commands": ["secure_get"], "events": ["navigate"], "hostOnly": {"window_info": "why"}})",
         "command `secure_set` is registered by the host but not in the list: declare it for the page, or list it "
         "under hostOnly with the reason the page does not use it"},
        {"a command only the list has", host,
         R"({"commands": ["secure_get", "secure_set"], "events": ["navigate"], "hostOnly": {"window_info": "why"}})",
         "command `secure_set` is in the list but the host does not register it"},
        {"a host-only command the host lacks", {{"secure_get"}, {"navigate"}},
         R"({"commands": ["secure_get"], "events": ["navigate"], "hostOnly": {"window_info": "why"}})",
         "host-only command `window_info` is in the list but the host does not register it"},
        {"a host-only command without its reason", host,
         R"({"commands": ["secure_get"], "events": ["navigate"], "hostOnly": {"window_info": ""}})",
         "host-only command `window_info` gives no reason why the page does not use it"},
        {"a command listed for both", host,
         R"({"commands": ["secure_get", "window_info"], "events": ["navigate"], "hostOnly": {"window_info": "why"}})",
         "command `window_info` is listed both for the page and as the host's own"},
        {"an event only the host emits", {{"secure_get", "window_info"}, {"navigate", "quorvan://tick"}},
         R"({"commands": ["secure_get"], "events": ["navigate"], "hostOnly": {"window_info": "why"}})",
         "event `quorvan://tick` is emitted by the host but not in the list"},
        {"an event only the list has", host,
         R"({"commands": ["secure_get"], "events": ["navigate", "acp://exit"], "hostOnly": {"window_info": "why"}})",
         "event `acp://exit` is in the list but the host does not emit it"},
        {"a list without its parts", host, R"({"commands": ["secure_get"]})", "the list has no array `events`"},
    };
    for (const auto& c : cases) {
        const auto problems = disagreements(c.host, Json::parse(c.list));
        // Matches the whole sentence; on failure it prints every problem found.
        EXPECT_NE(std::find(problems.begin(), problems.end(), c.expected), problems.end())
            << c.what << ": " << ::testing::PrintToString(problems);
    }
    // An array gives exactly one sentence and no further checks.
    EXPECT_EQ(disagreements(host, Json::parse("[1, 2]")), std::vector<std::string>{"the list is not a JSON object"});
}

} // namespace
} // namespace tq::app
