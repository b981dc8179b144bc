// The sending end of one session: seals a session message under the session cipher and
// queues it on the connection's outbound frame queue. Every task, thread and job of a
// session that talks to the technician holds its own copy. Any thread; never blocks on
// the network and never fails towards the caller.
#pragma once

#include <memory>
#include <mutex>

#include "vl_agent/engine/frames.hpp"
#include "vl_agent/session/send.hpp"
#include "vl_protocol/crypto.hpp"
#include "vl_protocol/messages/session.hpp"

namespace vl_agent::net {

// The session cipher with the one mutex that both sealing and opening take.
struct LockedCipher {
  explicit LockedCipher(vl_protocol::crypto::SessionCipher c) : cipher(std::move(c)) {}
  std::mutex mutex;
  vl_protocol::crypto::SessionCipher cipher;
  bool ended = false;  // the session has ended: nothing more is sealed
};
using SharedCipher = std::shared_ptr<LockedCipher>;

class Sealer {
 public:
  Sealer(SharedCipher cipher, OutSender out) : cipher_(std::move(cipher)), out_(std::move(out)) {}

  // Seals under the next sequence number and queues the frame while still holding the cipher
  // lock, so frames leave in sequence order whatever thread sends. A closed queue drops the
  // frame; the number is used up all the same.
  void send(const vl_protocol::messages::SessionMsg& msg) const;

  // Ends the session's sending: its frames still queued for the writer are dropped, and so
  // is every later send. Frames of other sessions and control frames stay as they are.
  void end() const;

  // The callable the session services take.
  session::SendFn send_fn() const;

  const SharedCipher& cipher() const { return cipher_; }
  const OutSender& out() const { return out_; }

 private:
  SharedCipher cipher_;
  OutSender out_;
};

}  // namespace vl_agent::net
