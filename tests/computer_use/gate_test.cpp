/*
 * Drives the computer-use commands through the command harness. The fixture registers them against
 * a Gate it owns; set_gate feeds computer_use_set_gate, and perform_text sends a payload to
 * computer_use_perform and returns the refusal text. A request that passes every check still
 * answers not_available_text here, so each earlier refusal shows which check failed first. The
 * tests cover the refusal order, how epochs replace or are ignored, how payload decoding errors
 * are worded, and the permissions and settings answers.
 */
#include <gtest/gtest.h>

#include "computer_use/commands.h"
#include "support/command_harness.h"

namespace tq::computer_use {
namespace {

class GateTest : public ::testing::Test, protected test::CommandHarness {
protected:
    // The constructor body runs after both the harness app and the gate member exist, so
    // register_commands receives two built objects.
    GateTest() { register_commands(app, gate); }

    // A successful set answers null. ASSERT_TRUE inside a void helper only returns from the
    // helper, so a failure here does not stop the calling test.
    void set_gate(bool signed_in, bool enabled, Json allowed, std::uint64_t epoch) {
        auto outcome = invoke("computer_use_set_gate",
                              Json{{"signedIn", signed_in}, {"enabled", enabled}, {"allowed", allowed}, {"epoch", epoch}});
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(*outcome, nullptr);
    }

    // The text of a successful perform, after checking that it is an error result
    // without a picture.
    std::string perform_text(Json payload) {
        auto outcome = invoke("computer_use_perform", Json{{"payload", std::move(payload)}});
        // A failed command is folded into the returned text with a prefix, so the decoding test
        // can compare the whole error as one string.
        if (!outcome) return "command failed: " + outcome.error();
        EXPECT_EQ(outcome->at("isError"), true);
        EXPECT_FALSE(outcome->contains("imagePng"));
        return outcome->at("text").get<std::string>();
    }

    static Json click(std::string caller, std::uint64_t epoch) {
        // y is a fraction here, yet every click in these tests still reaches a gate answer rather
        // than a decode error.
        return Json{{"action", "computer_click"}, {"callerId", std::move(caller)}, {"epoch", epoch}, {"x", 10}, {"y", 20.5}};
    }

    Gate gate;
};

TEST_F(GateTest, RefusalsFollowTheTableInOrder) {
    // Before any set_gate the gate reports not signed in.
    EXPECT_EQ(perform_text(click("tool-a", 0)), not_signed_in_text) << "a fresh gate is closed";

    // Signed out with enabled true: the request is still refused as not signed in, and enabled()
    // stays false.
    set_gate(false, true, Json::array({"tool-a"}), 1);
    EXPECT_FALSE(gate.enabled()) << "enabled is only stored together with signed in";
    EXPECT_EQ(perform_text(click("tool-a", 1)), not_signed_in_text);

    set_gate(true, false, Json::array({"tool-a"}), 2);
    EXPECT_EQ(perform_text(click("tool-a", 2)), off_text);

    // The duplicate tool-a is accepted. Epoch 5 becomes the value a request must match exactly,
    // since both 4 and 6 are refused below.
    set_gate(true, true, Json::array({"tool-a", "tool-a", "Tool-B"}), 5);
    struct Case {
        const char* caller;
        std::uint64_t epoch;
        const char* text;
    } cases[] = {
        {"tool-a", 5, not_available_text},
        {"Tool-A", 5, tool_not_allowed_text},   // exact membership, case included
        {"tool-b", 5, tool_not_allowed_text},
        {"Tool-B", 5, not_available_text},
        {"tool-a", 4, off_text},                // stale request
        {"tool-a", 6, off_text},
        {"tool-c", 4, tool_not_allowed_text},   // the caller is checked before the epoch
    };
    // Taken together, the cases show the checks run in this order: signed in, enabled, caller
    // membership, then epoch equality. A wrong epoch reads as off_text.
    for (const auto& c : cases) EXPECT_EQ(perform_text(click(c.caller, c.epoch)), c.text) << c.caller << " " << c.epoch;
}

TEST_F(GateTest, OlderEpochsAreDroppedAndAnEqualOneReplaces) {
    // A fresh gate reports epoch 0.
    EXPECT_EQ(invoke("computer_use_epoch").value(), 0);
    set_gate(true, true, Json::array({"tool-a"}), 5);
    // Epoch 4 is older than 5, so this signed-out, disabled set is dropped, as the next perform
    // shows.
    set_gate(false, false, Json::array(), 4);
    EXPECT_EQ(perform_text(click("tool-a", 5)), not_available_text);
    EXPECT_EQ(invoke("computer_use_epoch").value(), 5) << "a reloaded page reads where to count on from";

    // An equal epoch replaces the stored state, so tool-a is now refused and tool-b passes.
    set_gate(true, true, Json::array({"tool-b"}), 5);
    EXPECT_EQ(perform_text(click("tool-a", 5)), tool_not_allowed_text);
    EXPECT_EQ(perform_text(click("tool-b", 5)), not_available_text);
}

TEST_F(GateTest, UnreadablePayloadsFailTheCommand) {
    set_gate(true, true, Json::array({"tool-a"}), 1);
    // Each decode failure reads as this prefix followed by the serde-style message. A missing
    // epoch is not among the errors; 4294967296 is 2^32, one past the largest u32.
    const std::string prefix = "command failed: invalid args `payload` for command `computer_use_perform`: ";
    struct Case {
        Json payload;
        std::string error;
    } cases[] = {
        {Json{{"callerId", "tool-a"}, {"epoch", 1}}, "missing field `action`"},
        {Json{{"action", "computer_key"}, {"epoch", 1}}, "missing field `callerId`"},
        {Json{{"action", 3}, {"callerId", "tool-a"}}, "invalid type: integer `3`, expected a string"},
        {Json{{"action", "computer_click"}, {"callerId", "tool-a"}, {"epoch", 1}, {"count", 1.5}},
         "invalid type: floating point `1.5`, expected i64"},
        {Json{{"action", "computer_click"}, {"callerId", "tool-a"}, {"epoch", 1}, {"screen", -1}},
         "invalid value: integer `-1`, expected u32"},
        {Json{{"action", "computer_click"}, {"callerId", "tool-a"}, {"epoch", 1}, {"screen", 4294967296ull}},
         "invalid value: integer `4294967296`, expected u32"},
        {Json{{"action", "computer_click"}, {"callerId", "tool-a"}, {"epoch", -1}},
         "invalid value: integer `-1`, expected u64"},
        {Json{{"action", "computer_key"}, {"callerId", "tool-a"}, {"epoch", 1}, {"shift", "yes"}},
         "invalid type: string \"yes\", expected a boolean"},
        {Json{{"action", "computer_scroll"}, {"callerId", "tool-a"}, {"epoch", 1}, {"dy", "3"}},
         "invalid type: string \"3\", expected i64"},
        {Json::array(), "invalid type: sequence, expected struct ComputerUseRequest"},
    };
    for (const auto& c : cases) EXPECT_EQ(perform_text(c.payload), prefix + c.error) << c.payload.dump();

    // Without the payload key, the command fails before the payload is decoded, and a different
    // message follows the same prefix.
    auto missing = invoke("computer_use_perform", Json::object());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "invalid args `payload` for command `computer_use_perform`: command computer_use_perform missing required key payload");
}

TEST_F(GateTest, OptionalMembersAcceptNullAndOthersAreIgnored) {
    // Epoch 0 matches a payload that has no epoch. Null for text and screen is accepted, and
    // members unused by a type action, such as x, dx or extra, do not fail decoding.
    set_gate(true, true, Json::array({"tool-a"}), 0);
    Json payload{{"action", "computer_type"}, {"callerId", "tool-a"}, {"text", nullptr}, {"screen", nullptr},
                 {"count", 2},           {"dx", -20},              {"x", 3},        {"extra", Json::object()}};
    EXPECT_EQ(perform_text(payload), not_available_text) << "epoch absent counts as 0";
}

TEST_F(GateTest, PlatformAnswers) {
    EXPECT_EQ(invoke("computer_use_permissions").value(),
              (Json{{"platform", "other"}, {"screenRecording", "unavailable"}, {"accessibility", "unavailable"}}));
    // An empty which is refused with not_available_text as well, not with a decode error.
    for (const char* which : {"screenRecording", "accessibility", ""}) {
        auto outcome = invoke("computer_use_open_settings", Json{{"which", which}});
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), not_available_text);
    }
    // With no arguments the which key is missing, so the decoding error is returned instead of
    // not_available_text.
    EXPECT_NE(invoke("computer_use_open_settings").error(), not_available_text) << "arguments are decoded first";
}

} // namespace
} // namespace tq::computer_use
