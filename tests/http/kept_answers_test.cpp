#include <gtest/gtest.h>
#include <optional>

#include "http/kept_answers.h"

namespace tq::http {
namespace {

// What a take delivered, if it has delivered yet.
struct Taken {
    std::optional<Json> value;
    KeptAnswers::Deliver deliver() {
        return [this](Json answer) { value = std::move(answer); };
    }
};

const Json ok = Json{{"status", 200}, {"body", "e30="}};

TEST(KeptAnswersTest, AnAnswerIsTakenOnceAndNothingKeptReadsNull) {
    KeptAnswers kept;
    Taken none;
    kept.take("refresh", none.deliver());
    EXPECT_EQ(none.value, Json(nullptr));

    kept.start("refresh");
    kept.finish("refresh", ok);
    Taken first, second;
    kept.take("refresh", first.deliver());
    kept.take("refresh", second.deliver());
    EXPECT_EQ(first.value, ok);
    EXPECT_EQ(second.value, Json(nullptr));

    // A request that ended with nothing to keep leaves nothing behind, and names apart.
    kept.start("refresh");
    kept.finish("refresh", std::nullopt);
    kept.start("other");
    kept.finish("other", ok);
    Taken after_failure;
    kept.take("refresh", after_failure.deliver());
    EXPECT_EQ(after_failure.value, Json(nullptr));
}

TEST(KeptAnswersTest, ATakeWaitsForEveryRequestOfItsNameUnderWay) {
    KeptAnswers kept;
    kept.start("refresh");
    kept.start("refresh");
    Taken taken;
    kept.take("refresh", taken.deliver());
    EXPECT_FALSE(taken.value.has_value());
    const Json newer = Json{{"status", 200}, {"body", "bmV3"}};
    kept.finish("refresh", ok);
    EXPECT_FALSE(taken.value.has_value());
    kept.finish("refresh", newer);
    EXPECT_EQ(taken.value, newer);

    // A request that fails while a take waits answers the take with null.
    kept.start("refresh");
    Taken waiting;
    kept.take("refresh", waiting.deliver());
    kept.finish("refresh", std::nullopt);
    EXPECT_EQ(waiting.value, Json(nullptr));
}

} // namespace
} // namespace tq::http
