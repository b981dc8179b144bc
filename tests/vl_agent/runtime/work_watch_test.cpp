/*
 * Checks how a watch settles the race between a piece of work and whoever stops waiting for it.
 * The work calls commit() and returned(), the waiter calls give_up(), and each answer depends on
 * which calls came earlier. A scope ties a watch to the running thread, so that the free functions
 * in watched reach it without being handed it.
 */
#include "vl_agent/runtime/work_watch.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace vl_agent::runtime {
namespace {

using Outcome = WorkWatch::Outcome;
using GiveUp = WorkWatch::GiveUp;

// Whichever comes first decides: a give-up before the commit drops the result, one during the
// commit has it answered late, one after the return changes nothing.
TEST(WorkWatch, TheOrderOfCommitGiveUpAndReturnDecidesTheAnswer) {
  struct Case {
    const char* name;
    bool commit_first;
    bool give_up_before_return;
    GiveUp give_up;
    Outcome outcome;
    bool commit_allowed;
  };
  const Case cases[] = {
      {"given up while running", false, true, GiveUp::Failed, Outcome::Drop, false},
      {"given up while committing", true, true, GiveUp::Late, Outcome::AnswerLate, true},
      {"returned before the give-up", false, false, GiveUp::Returned, Outcome::Answer, true},
      {"committed and returned before the give-up", true, false, GiveUp::Returned, Outcome::Answer, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkWatch watch;
    // Stays true in the third case, which never calls commit().
    bool committed = true;
    if (c.commit_first) committed = watch.commit();
    if (c.give_up_before_return) {
      EXPECT_EQ(watch.give_up(), c.give_up);
      // Reached by the first case only: a commit after the give-up has to be refused.
      if (!c.commit_first) committed = watch.commit();
      EXPECT_EQ(watch.returned(), c.outcome);
    } else {
      EXPECT_EQ(watch.returned(), c.outcome);
      EXPECT_EQ(watch.give_up(), c.give_up);
    }
    EXPECT_EQ(committed, c.commit_allowed);
    // Holds after returned() too: the first case still reports Failed, not Returned.
    EXPECT_EQ(watch.give_up(), c.give_up) << "a second give-up finds what the first left";
  }
}

TEST(WorkWatch, AStepGuardedByTheWatchNeverRunsAfterAGiveUp) {
  WorkWatch watch;
  int ran = 0;
  EXPECT_TRUE(watch.unless_given_up([&] { ++ran; }));
  EXPECT_EQ(watch.give_up(), GiveUp::Failed);
  EXPECT_FALSE(watch.unless_given_up([&] { ++ran; }));
  EXPECT_EQ(ran, 1);
}

// The work reaches its watch through the thread it runs on, and only inside the scope.
TEST(WorkWatch, TheThreadsScopeCarriesTicksAndCommitsToItsWatch) {
  WorkWatch watch;
  const auto before = watch.last_tick();
  // The immediate join keeps the captured reference valid and makes the last_tick() check below
  // run after the tick.
  std::thread([&] {
    EXPECT_EQ(WorkWatch::current(), nullptr);
    EXPECT_TRUE(watched::commit()) << "work nobody watches goes ahead";
    {
      WorkWatch::Scope scope(watch);
      EXPECT_EQ(WorkWatch::current(), &watch);
      // Lets the clock move on, so that the tick is strictly later than `before`, as EXPECT_GT
      // needs.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      watched::tick();
      EXPECT_EQ(watch.give_up(), GiveUp::Failed);
      EXPECT_FALSE(watched::commit());
      EXPECT_FALSE(watched::unless_given_up([] { ADD_FAILURE() << "ran after the give-up"; }));
    }
    EXPECT_EQ(WorkWatch::current(), nullptr);
  }).join();
  EXPECT_GT(watch.last_tick(), before);
}

}  // namespace
}  // namespace vl_agent::runtime
