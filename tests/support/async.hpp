// Runs coroutines to completion in tests, on a fresh io_context run by one or
// more threads of the calling test.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <vector>

namespace vl_test {

// Opens, binds to port 0 of `address` and listens; false when any step fails.
inline bool listen_on(boost::asio::ip::tcp::acceptor& acceptor, const std::string& address) {
  boost::system::error_code ec;
  const boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address(address, ec), 0);
  if (ec) return false;
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  return !ec;
}

struct TaskRun {
  bool done = false;     // the task ended within the limit
  bool drained = false;  // and nothing was left pending on the io_context afterwards
};

// Runs `task` until it ends or `limit` passes; then lets what it left behind
// finish for at most `grace`. Rethrows an exception that escaped the task.
inline TaskRun run_task(boost::asio::awaitable<void> task,
                        std::chrono::milliseconds limit = std::chrono::seconds(10),
                        std::chrono::milliseconds grace = std::chrono::seconds(2), int threads = 1) {
  boost::asio::io_context ioc;
  TaskRun out;
  std::exception_ptr failure;
  std::atomic<bool> done{false};
  boost::asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e) {
    failure = e;
    done.store(true);
  });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run_for(limit + grace); });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done.load() && !ioc.stopped() && std::chrono::steady_clock::now() < deadline)
    ioc.run_one_for(std::chrono::milliseconds(10));
  out.done = done.load();
  if (out.done) {
    ioc.run_for(grace);
    out.drained = ioc.stopped();
  }
  ioc.stop();
  for (auto& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
  return out;
}

}  // namespace vl_test
