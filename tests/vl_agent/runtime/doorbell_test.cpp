#include "vl_agent/runtime/doorbell.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "support/async.hpp"
#include "vl_agent/runtime/async_queue.hpp"

namespace vl_agent::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An io_context executor that runs a hook on the posting thread, at the moment a ring is
// in flight, before queuing the work.
struct HookedExecutor {
  asio::io_context* ioc = nullptr;
  const std::function<void()>* hook = nullptr;

  asio::execution_context& query(asio::execution::context_t) const noexcept { return *ioc; }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  HookedExecutor require(asio::execution::blocking_t::never_t) const { return *this; }
  template <class F>
  void execute(F&& f) const {
    (*hook)();
    asio::post(*ioc, std::forward<F>(f));
  }
  bool operator==(const HookedExecutor& other) const noexcept { return ioc == other.ioc; }
};

TEST(Doorbell, ARingInFlightTakesNoShareOfTheDoorbell) {
  std::optional<asio::io_context> ioc(std::in_place);
  std::weak_ptr<Doorbell> watch;
  long shares_while_ringing = -1;
  const std::function<void()> hook = [&] { shares_while_ringing = watch.use_count(); };
  auto bell = Doorbell::create(HookedExecutor{&*ioc, &hook});
  watch = bell;
  auto ring = bell->ringer();
  std::thread([&] { ring(); }).join();
  // A share held by the ringer could be the last one: the doorbell would then be destroyed
  // on the ringing thread, against an io_context its owner may already have destroyed.
  EXPECT_EQ(shares_while_ringing, 1);

  std::optional<bool> rung;
  asio::co_spawn(
      *ioc,
      [&]() -> asio::awaitable<void> {
        rung = co_await bell->wait_until(std::chrono::steady_clock::now() + 10s);
      },
      asio::detached);
  ioc->run_for(10s);
  EXPECT_EQ(rung, true) << "the ring is delivered on the doorbell's executor";

  // The owner goes, then its context; a late ring touches neither.
  bell.reset();
  ioc.reset();
  shares_while_ringing = -1;
  ring();
  EXPECT_EQ(shares_while_ringing, -1);
}

TEST(Doorbell, RingQueuedWhenTheOwnerGoesIsDroppedWithTheContext) {
  std::optional<asio::io_context> ioc(std::in_place);
  auto bell = Doorbell::create(ioc->get_executor());
  std::weak_ptr<Doorbell> watch = bell;
  auto ring = bell->ringer();
  ring();
  bell.reset();
  EXPECT_TRUE(watch.expired()) << "the queued ring does not keep the doorbell alive";
  ioc.reset();
}

asio::awaitable<void> drain_one(AsyncReceiver<int>& rx, int& got) {
  while (auto v = co_await rx.pop()) got += *v;
}

// The last sender goes on its own thread while the receiver finishes and its io_context is
// destroyed: the ordering that once freed the doorbell's timer after its context.
TEST(Doorbell, SenderGoingWhileTheReceiversContextEndsIsSafe) {
  for (int round = 0; round < 200; ++round) {
    auto [tx, rx] = AsyncQueue<int>::create();
    int got = 0;
    std::thread sender([tx = std::move(tx)]() mutable {
      tx.send(1);
      auto gone = std::move(tx);
    });
    const auto run = vl_test::run_task(drain_one(rx, got), 10s, 0ms);
    sender.join();
    ASSERT_TRUE(run.done);
    ASSERT_EQ(got, 1);
  }
}

}  // namespace
}  // namespace vl_agent::runtime
