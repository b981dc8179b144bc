#include "vl_agent/runtime/mailbox.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>

namespace vl_agent::runtime {
namespace {

// Once the session's stop signal has fired, nothing posted reaches the executor: a post is
// refused and its handler goes with the call, and one posted before does not run.
TEST(Mailbox, NothingRunsOnceTheSessionHasStopped) {
  boost::asio::io_context io;
  StopSignal stop;
  auto mailbox = Mailbox::open(io.get_executor(), stop.token());
  int ran = 0;
  EXPECT_TRUE(mailbox->post([&] { ++ran; }));
  io.run();
  io.restart();
  EXPECT_EQ(ran, 1);

  EXPECT_TRUE(mailbox->post([&] { ++ran; }));
  stop.stop();
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  EXPECT_FALSE(mailbox->post([&, held = std::move(held)] { ++ran; }));
  EXPECT_TRUE(watch.expired()) << "a refused handler goes with the call";
  io.run();
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace vl_agent::runtime
