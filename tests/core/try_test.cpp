/*
 * Checks the TRY and MUST macros over Result. On success TRY hands the value to the expression; on
 * failure it returns the same error text from the enclosing function, even when that function's
 * value type differs. MUST gives the value or ends the process with a message naming the file,
 * line, expression and error. Tracked counts copies and moves.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/try.h"

namespace tq {
namespace {

// Counts how a value travels: TRY and MUST must move it, never copy it.
struct Tracked {
    int copies = 0;
    int moves = 0;
    Tracked() = default;
    // Each copy adds one to the count it inherited, so a copy anywhere along the way leaves copies
    // above zero.
    Tracked(const Tracked& other) : copies(other.copies + 1), moves(other.moves) {}
    Tracked(Tracked&& other) noexcept : copies(other.copies), moves(other.moves + 1) {}
};

Result<Tracked> tracked(bool ok) {
    if (!ok) return fail("no tracked value");
    return Tracked{};
}

// unique_ptr cannot be copied, so sum_text only compiles if TRY moves the value out.
Result<std::unique_ptr<int>> boxed(int value) {
    if (value < 0) return fail("negative: " + std::to_string(value));
    return std::make_unique<int>(value);
}

Result<void> checked(bool ok) {
    if (!ok) return fail("the check failed");
    return {};
}

// Stops at the first failure, with that failure's text; a different value type on the way out.
Result<std::string> sum_text(int a, int b, bool check) {
    auto first = TRY(boxed(a));
    auto second = TRY(boxed(b));
    TRY(checked(check));
    return std::to_string(*first + *second);
}

Result<int> copies_of(bool ok, bool named) {
    if (named) {
        auto result = tracked(ok);
        // std::move makes the named result an rvalue, so both this path and the temporary below
        // are checked for zero copies.
        return TRY(std::move(result)).copies;
    }
    return TRY(tracked(ok)).copies;
}

TEST(Try, ValuesMoveOutAndErrorsPassUnchanged) {
    EXPECT_EQ(sum_text(2, 3, true), "5");
    EXPECT_EQ(sum_text(-1, 3, true).error(), "negative: -1");
    EXPECT_EQ(sum_text(2, -7, true).error(), "negative: -7");
    EXPECT_EQ(sum_text(2, 3, false).error(), "the check failed");
    for (bool named : {false, true}) {
        EXPECT_EQ(copies_of(true, named), 0) << "named " << named;
        EXPECT_EQ(copies_of(false, named).error(), "no tracked value") << "named " << named;
    }
}

TEST(Must, GivesTheValueOrStopsWithTheErrorAndPlace) {
    auto value = MUST(boxed(4));
    EXPECT_EQ(*value, 4);
    EXPECT_EQ(MUST(tracked(true)).copies, 0);
    MUST(checked(true));
    // Runs each death test by re-executing the test binary, the gtest style meant for processes
    // that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(MUST(boxed(-2)), "try_test.cpp:[0-9]+: MUST\\(boxed\\(-2\\)\\) failed: negative: -2");
    EXPECT_DEATH(MUST(checked(false)), "MUST\\(checked\\(false\\)\\) failed: the check failed");
}

} // namespace
} // namespace tq
