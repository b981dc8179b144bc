#include "vl_agent/runtime/thread_name.hpp"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake/input_fake.hpp"
#include "support/gate.hpp"
#include "vl_agent/engine/inventory_publisher.hpp"
#include "vl_agent/runtime/task_runtime.hpp"
#include "vl_agent/runtime/worker.hpp"
#include "vl_agent/session/capture_differ.hpp"
#include "vl_agent/session/input.hpp"

namespace vl_agent::runtime {
namespace {

using Names = std::vector<std::string>;

std::string read_comm(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string name;
  std::getline(in, name);
  return name;
}

// The threads of this process, by id, with the names the kernel shows for them.
std::map<std::string, std::string> threads_now() {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec))
    out[task.path().filename().string()] = read_comm(task.path() / "comm");
  return out;
}

// The sorted names of the threads started since `before` was taken, once they are `expected`
// (a new thread names itself a moment after it starts), or as they are when 10 s passed.
Names new_thread_names(const std::map<std::string, std::string>& before, Names expected) {
  std::sort(expected.begin(), expected.end());
  Names names;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    names.clear();
    for (const auto& [id, name] : threads_now())
      if (before.count(id) == 0) names.push_back(name);
    std::sort(names.begin(), names.end());
    if (names == expected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < deadline);
  return names;
}

using vl_test::Gate;

// Every thread the agent's pieces start says what it is: none shows the program's name,
// which an unnamed thread inherits.
TEST(ThreadName, EveryThreadThePiecesStartIsNamed) {
  const auto before = threads_now();
  const std::string program = read_comm("/proc/self/comm");

  auto started = TaskRuntime::start(2);
  ASSERT_TRUE(started);
  auto rt = std::move(started).value();
  Names expected(rt->io_threads(), "engine");
  expected.insert(expected.end(), {"pool", "pool"});

  {
    BoundedWorker worker(2);
    expected.insert(expected.end(), {"worker", "worker"});

    auto input = input::spawn(platform::fake::input_factory(std::make_shared<platform::fake::InputLog>()));
    ASSERT_TRUE(input);
    expected.push_back("input");

    auto [out, watch] = net::InventoryWatch::create({});
    net::InventoryPublisher inventory(
        std::move(out),
        {[] { return vl_protocol::messages::Inventory{}; }, [](vl_protocol::messages::Inventory&) {}},
        std::chrono::hours(1));
    expected.push_back("inventory");

    // Two threads at most: the caller encodes too, so one worker starts.
    capture::TileDiffer differ(capture::make_jpeg_encoder, 2);
    const std::uint32_t width = 1280, height = 720;  // enough dirty tiles for a second thread
    ASSERT_TRUE(differ.diff(width, height, std::size_t{width} * 4, platform::PixelFormat::BGRX,
                            platform::PixelBuffer::heap(std::size_t{width} * height * 4), true));
    expected.push_back("encode");

    const Names names = new_thread_names(before, expected);
    EXPECT_EQ(std::count(names.begin(), names.end(), program), 0);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
  }

  // The thread that joins the blocking pool at shutdown, seen while a blocking job holds it.
  Gate job;
  boost::asio::post(rt->blocking(), [&job] { job.pass(); });
  job.wait_entered();
  const auto running = threads_now();
  EXPECT_FALSE(rt->shut_down(std::chrono::milliseconds(50)));
  EXPECT_EQ(new_thread_names(running, {"pool-join"}), Names{"pool-join"});
  job.release();
  rt.reset();
}

}  // namespace
}  // namespace vl_agent::runtime
