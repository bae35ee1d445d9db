#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/page_events.h"

namespace tq::lib {
namespace {

// The answers one question got: each a list of event names, or the error.
struct Answers {
    std::vector<Result<Json>> got;
    Reply reply() {
        return Reply([this](Result<Json> outcome) { got.push_back(std::move(outcome)); });
    }
    std::vector<std::string> names(std::size_t index) const {
        std::vector<std::string> names;
        for (const auto& event : *got.at(index)) names.push_back(event.at(0).get<std::string>());
        return names;
    }
};

TEST(PageEvents, AnswersTheOpenQuestionWithEverythingSinceTheLastInOrder) {
    PageEvents events;
    events.push("before", Json(nullptr)); // no page listens yet
    Answers first;
    events.wait(first.reply());
    EXPECT_TRUE(first.got.empty());
    events.push("tick", Json{{"n", 1}});
    ASSERT_EQ(first.got.size(), 1u);
    EXPECT_EQ(*first.got[0], Json::parse(R"([["tick", {"n": 1}]])"));

    // Between two questions the events wait, and the next question takes them all.
    events.push("a", Json(1));
    events.push("b", Json(2));
    EXPECT_EQ(events.held(), 2u);
    Answers second;
    events.wait(second.reply());
    ASSERT_EQ(second.got.size(), 1u);
    EXPECT_EQ(second.names(0), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(events.held(), 0u);
}

TEST(PageEvents, ANewQuestionOrANewPageAnswersTheOpenOneEmpty) {
    PageEvents events;
    Answers first;
    Answers second;
    events.wait(first.reply());
    events.wait(second.reply());
    ASSERT_EQ(first.got.size(), 1u);
    EXPECT_EQ(*first.got[0], Json::array());
    EXPECT_TRUE(second.got.empty());

    events.reset();
    ASSERT_EQ(second.got.size(), 1u);
    EXPECT_EQ(*second.got[0], Json::array());
    // The new page has not asked yet: nothing is held for it.
    events.push("lost", Json(nullptr));
    EXPECT_EQ(events.held(), 0u);
}

TEST(PageEvents, APageThatStopsAskingHoldsOnlyTheNewestEvents) {
    PageEvents events;
    Answers first;
    events.wait(first.reply());
    events.push("answered", Json(nullptr));
    for (std::size_t i = 0; i < PageEvents::max_held + 5; ++i) events.push("n", Json(i));
    EXPECT_EQ(events.held(), PageEvents::max_held);
    Answers second;
    events.wait(second.reply());
    ASSERT_EQ(second.got.size(), 1u);
    EXPECT_EQ(second.got[0]->front().at(1), Json(5));
    EXPECT_EQ(second.got[0]->back().at(1), Json(PageEvents::max_held + 4));
}

TEST(PageEvents, AnAnswerMayAskAgainFromItsSink) {
    // The page's next question can arrive while the previous answer is being delivered.
    std::vector<Json> delivered;
    std::function<Reply()> ask;
    PageEvents events; // last: its open question is answered (with an error) as it goes
    ask = [&] {
        return Reply([&](Result<Json> outcome) {
            if (!outcome) return;
            delivered.push_back(*outcome);
            if (delivered.size() < 3) events.wait(ask());
        });
    };
    events.wait(ask());
    events.push("one", Json(1));
    events.push("two", Json(2));
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[1], Json::parse(R"([["two", 2]])"));
}

} // namespace
} // namespace tq::lib
