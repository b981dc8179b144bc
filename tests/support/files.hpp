// Small whole-file helpers for tests, and a guard for calls that may wait on a FIFO.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>

namespace vl_test {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The other end of a FIFO, open while this lives, so that an open of it waiting for a partner
// returns: O_RDONLY releases a writer, O_WRONLY a reader.
class FifoPartner {
 public:
  FifoPartner(const std::filesystem::path& fifo, int flags)
      : fd_(::open(fifo.c_str(), flags | O_NONBLOCK | O_CLOEXEC)) {}
  FifoPartner(const FifoPartner&) = delete;
  FifoPartner& operator=(const FifoPartner&) = delete;
  ~FifoPartner() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Runs `body` on a thread of its own and tells whether it returned within `limit`. When it did
// not, `unstick` must make it return (opening the other end of the FIFO it waits on does): the
// thread is joined either way, so that a failing test still ends.
inline bool returns_within(std::chrono::milliseconds limit, const std::function<void()>& body,
                           const std::function<void()>& unstick) {
  std::promise<void> done;
  auto returned = done.get_future();
  std::thread t([&] {
    body();
    done.set_value();
  });
  const bool in_time = returned.wait_for(limit) == std::future_status::ready;
  if (!in_time) unstick();
  t.join();
  return in_time;
}

}  // namespace vl_test
