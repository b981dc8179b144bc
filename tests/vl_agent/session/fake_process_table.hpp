// A process table for the sweep at the end of a session, with processes that end when killed
// or never do, and a clock that moves only when the sweep sleeps; and a log that records what
// the agent writes to it.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vl_agent/runtime/process_registry.hpp"

namespace vl_test {

class FakeProcessTable {
 public:
  static constexpr pid_t kSelf = 100;  // the agent, leader of its own session

  struct Entry {
    vl_agent::runtime::sweep::Proc proc;
    bool killable = true;
  };

  explicit FakeProcessTable(std::vector<Entry> entries) : entries_(std::move(entries)) {}

  // Called at every look at the table, outside its lock.
  std::function<void()> on_look;

  vl_agent::runtime::sweep::System system() {
    vl_agent::runtime::sweep::System s;
    s.self = kSelf;
    s.session = kSelf;
    s.adopting = [] { return true; };
    s.processes = [this] {
      if (on_look) on_look();
      std::lock_guard lock(mutex_);
      std::vector<vl_agent::runtime::sweep::Proc> out;
      for (const auto& e : entries_) out.push_back(e.proc);
      return out;
    };
    s.kill = [this](pid_t pid) {
      std::lock_guard lock(mutex_);
      killed_.push_back(pid);
      for (auto& e : entries_)
        if (e.proc.pid == pid && e.killable) e.proc.state = 'Z';
    };
    s.reap = [this](pid_t pid) {
      std::lock_guard lock(mutex_);
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->proc.pid != pid) continue;
        if (it->proc.ppid != kSelf) return true;
        if (it->proc.state != 'Z') return false;
        entries_.erase(it);
        // Its children come to the agent, which reaps orphans.
        for (auto& e : entries_)
          if (e.proc.ppid == pid) e.proc.ppid = kSelf;
        return true;
      }
      return true;
    };
    s.now = [this] {
      std::lock_guard lock(mutex_);
      return now_;
    };
    s.sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mutex_);
      now_ += d;
    };
    return s;
  }

  std::chrono::steady_clock::duration elapsed() {
    std::lock_guard lock(mutex_);
    return now_ - std::chrono::steady_clock::time_point{};
  }
  std::vector<pid_t> pids() {
    std::lock_guard lock(mutex_);
    std::vector<pid_t> out;
    for (const auto& e : entries_) out.push_back(e.proc.pid);
    return out;
  }
  std::vector<pid_t> killed() {
    std::lock_guard lock(mutex_);
    return killed_;
  }

 private:
  std::mutex mutex_;
  std::vector<Entry> entries_;
  std::vector<pid_t> killed_;
  std::chrono::steady_clock::time_point now_{};
};

// Takes the place of the default logger while it lives and keeps what is written to it.
class CapturedLog {
 public:
  CapturedLog()
      : sink_(std::make_shared<Sink>()),
        logger_(std::make_shared<spdlog::logger>("captured", sink_)),
        before_(spdlog::default_logger()) {
    spdlog::set_default_logger(logger_);
  }
  ~CapturedLog() { spdlog::set_default_logger(before_); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // Waits until a line holding `text` was written; false when none came within `limit`.
  bool wait_for(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(sink_->lines_mutex);
    return sink_->written.wait_for(lock, limit, [&] {
      for (const auto& line : sink_->lines)
        if (line.find(text) != std::string::npos) return true;
      return false;
    });
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    std::mutex lines_mutex;
    std::condition_variable written;
    std::vector<std::string> lines;

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      {
        std::lock_guard lock(lines_mutex);
        lines.emplace_back(msg.payload.data(), msg.payload.size());
      }
      written.notify_all();
    }
    void flush_() override {}
  };

  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::logger> before_;
};

}  // namespace vl_test
