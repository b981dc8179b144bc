// A datagram sender that records instead of sending, for tests: nothing leaves the machine.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vl_agent/platform/datagram.hpp"
#include "vl_protocol/bytes.hpp"

namespace vl_agent::platform::fake {

struct SentDatagram {
  std::string ipv4;
  std::uint16_t port = 0;
  vl_protocol::Bytes payload;
};

// What every sender of one factory recorded, in order.
struct DatagramLog {
  // Guards the fields below, which senders may change while a test reads them.
  std::mutex mutex;
  std::vector<SentDatagram> sent;
  // Counts successful openings only; a refused one leaves it unchanged.
  int opened = 0;
  int closed = 0;
  bool fail_open = false;

  // Returns a copy, so the test can inspect it without the lock while senders go on recording.
  std::vector<SentDatagram> snapshot() {
    std::lock_guard lock(mutex);
    return sent;
  }
};

// Keeps no state of its own: a datagram is recorded whether or not open() came first, and each
// close() call is counted.
class RecordingDatagramSender final : public DatagramSender {
 public:
  explicit RecordingDatagramSender(std::shared_ptr<DatagramLog> log) : log_(std::move(log)) {}
  vl_protocol::Result<void> open() override {
    std::lock_guard lock(log_->mutex);
    if (log_->fail_open) return vl_protocol::err("Permission denied");
    ++log_->opened;
    return {};
  }
  vl_protocol::Result<void> send_to(const std::string& ipv4, std::uint16_t port,
                                    std::span<const std::uint8_t> payload) override {
    std::lock_guard lock(log_->mutex);
    // The payload is copied because the span only views the caller's bytes.
    log_->sent.push_back({ipv4, port, vl_protocol::Bytes(payload.begin(), payload.end())});
    return {};
  }
  void close() override {
    std::lock_guard lock(log_->mutex);
    ++log_->closed;
  }

 private:
  std::shared_ptr<DatagramLog> log_;
};

// Each call makes a new sender on the same log, so the records and counts of all of them add up in
// one place.
inline DatagramSenderFactory recording_factory(std::shared_ptr<DatagramLog> log) {
  return
      [log]() -> std::unique_ptr<DatagramSender> { return std::make_unique<RecordingDatagramSender>(log); };
}

}  // namespace vl_agent::platform::fake
