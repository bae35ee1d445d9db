/*
 * Tests the environment given to the program's web processes. ScopedEnvironment should fill in
 * only the variables the person has not set, and remove them when it ends. Each JavaScript tuning
 * entry should also name an option this JavaScriptCore knows, with a positive value.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include <jsc/jsc.h>

#include "platform/linux/web_process_environment.h"

namespace tq::platform {
namespace {

TEST(ScopedEnvironment, SetsWhatIsMissingForItsLifeAndLeavesThePersonsValuesAlone) {
    const EnvironmentValue values[] = {{"TQ_TEST_TUNING_A", "1"}, {"TQ_TEST_TUNING_B", "2"}};
    ::unsetenv("TQ_TEST_TUNING_A");
    ::setenv("TQ_TEST_TUNING_B", "the person's", 1);
    {
        ScopedEnvironment scoped(values);
        EXPECT_STREQ(std::getenv("TQ_TEST_TUNING_A"), "1");
        EXPECT_STREQ(std::getenv("TQ_TEST_TUNING_B"), "the person's");
    }
    // Once the scope ends, the variable it added is unset again, while the person's own value
    // remains.
    EXPECT_EQ(std::getenv("TQ_TEST_TUNING_A"), nullptr) << "later children must not inherit it";
    EXPECT_STREQ(std::getenv("TQ_TEST_TUNING_B"), "the person's");
    ::unsetenv("TQ_TEST_TUNING_B");
}

// JavaScriptCore ignores variables it does not know, so a misspelt or retired option
// would silently cost the memory again.
TEST(ScopedEnvironment, JavaScriptTuningNamesOptionsOfThisJavaScriptCore) {
    std::set<std::string> known;
    jsc_options_foreach(
        [](const char* option, JSCOptionType, const char*, gpointer names) -> gboolean {
            // Each reported option name goes into the set. Returning FALSE lets the iteration go
            // on over every option.
            static_cast<std::set<std::string>*>(names)->insert(option);
            return FALSE;
        },
        &known);
    ASSERT_FALSE(known.empty());
    for (const auto& [name, value] : javascript_tuning) {
        const std::string variable(name);
        ASSERT_TRUE(variable.starts_with("JSC_")) << variable;
        // Drops the four-character prefix, so JSC_thresholdForJITAfterWarmUp is looked up as
        // thresholdForJITAfterWarmUp.
        EXPECT_TRUE(known.contains(variable.substr(4))) << variable;
        EXPECT_GT(std::atoi(value), 0) << variable;
    }
}

} // namespace
} // namespace tq::platform
