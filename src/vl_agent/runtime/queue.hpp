// Unbounded multi-producer queues that join the engine to its front ends, its session
// tasks and its writer: a Sender (copyable, any thread) and one receiver, either a thread
// that blocks (BlockingQueue) or a coroutine that awaits (AsyncQueue, async_queue.hpp).
// The queue closes when every sender is gone or one calls close(); items already queued
// stay readable. When the receiver goes (or a sender aborts), queued items are dropped and
// every later send is refused. Sending never blocks. An item type with a queued_bytes()
// member is counted in bytes, so producers can hold back while the queue is long.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vl_agent::runtime {

namespace detail {

// The part of a queue that needs no item type, so that handles can be copied and dropped
// where the item type is only declared.
class QueueCore {
 public:
  virtual ~QueueCore() = default;

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void drop_sender() {
    {
      std::lock_guard lock(mutex_);
      if (--senders_ != 0 || closed_) return;
      closed_ = true;
    }
    wake();
  }
  // No more items; those queued stay readable.
  void close() {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
    }
    wake();
  }
  // No more items, and those queued are dropped: the receiver is gone or the link is aborted.
  void discard() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      discarded_ = true;
      clear_locked();
    }
    wake();
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  // Bytes of the items waiting to be read.
  std::size_t queued_bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  // Called after every push and on closing, from the thread that did it, without the lock.
  void set_notify(std::function<void()> notify) {
    std::lock_guard lock(mutex_);
    notify_ = std::make_shared<std::function<void()>>(std::move(notify));
  }

 protected:
  virtual void clear_locked() = 0;

  void wake() {
    std::shared_ptr<std::function<void()>> notify;
    {
      std::lock_guard lock(mutex_);
      notify = notify_;
    }
    cv_.notify_all();
    if (notify && *notify) (*notify)();
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t senders_ = 0;
  bool closed_ = false;
  bool discarded_ = false;
  std::size_t bytes_ = 0;
  std::shared_ptr<std::function<void()>> notify_;
};

template <class T>
std::size_t item_bytes(const T& item) {
  if constexpr (requires { item.queued_bytes(); })
    return item.queued_bytes();
  else
    return 0;
}

template <class T>
class QueueState final : public QueueCore {
 public:
  bool push(T item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      bytes_ += item_bytes(item);
      items_.push_back(std::move(item));
    }
    wake();
    return true;
  }

  std::optional<T> try_pop() {
    std::lock_guard lock(mutex_);
    return pop_locked();
  }

  // Drops the queued items for which `pred` holds; the others keep their order.
  template <class Pred>
  void drop_if(Pred pred) {
    std::lock_guard lock(mutex_);
    std::erase_if(items_, [&](const T& item) {
      if (!pred(item)) return false;
      bytes_ -= item_bytes(item);
      return true;
    });
  }

  // Closed and nothing left to read.
  bool finished() const {
    std::lock_guard lock(mutex_);
    return closed_ && items_.empty();
  }

  template <class Pred>
  std::optional<T> pop_blocking(Pred until_stop) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_ || until_stop(); });
    return pop_locked();
  }

  std::optional<T> pop_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    cv_.wait_until(lock, deadline, [&] { return !items_.empty() || closed_; });
    return pop_locked();
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  void clear_locked() override {
    items_.clear();
    bytes_ = 0;
  }
  std::optional<T> pop_locked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    bytes_ -= item_bytes(*out);
    return out;
  }

  std::deque<T> items_;
};

}  // namespace detail

// Reads how many bytes wait in a queue without being one of its senders, so holding it
// never keeps the queue open.
class QueueGauge {
 public:
  QueueGauge() = default;
  explicit QueueGauge(std::shared_ptr<const detail::QueueCore> core) : core_(std::move(core)) {}
  std::size_t bytes() const { return core_ ? core_->queued_bytes() : 0; }

 private:
  std::shared_ptr<const detail::QueueCore> core_;
};

// The sending end. A default-constructed sender belongs to no queue and refuses every send.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::QueueCore> core) : core_(std::move(core)) {
    if (core_) core_->add_sender();
  }
  Sender(const Sender& other) : Sender(other.core_) {}
  Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Sender() {
    if (core_) core_->drop_sender();
  }

  // False when the queue is closed or its receiver is gone; the item is then dropped.
  bool send(T item) const {
    if (!core_) return false;
    return static_cast<detail::QueueState<T>&>(*core_).push(std::move(item));
  }
  // Ends the queue for every sender; the receiver still reads what is queued.
  void close() const {
    if (core_) core_->close();
  }
  // Ends the queue and drops what is queued.
  void abort() const {
    if (core_) core_->discard();
  }
  // Drops the queued items for which `pred` holds, before the receiver reads them.
  template <class Pred>
  void drop_if(Pred pred) const {
    if (core_) static_cast<detail::QueueState<T>&>(*core_).drop_if(std::move(pred));
  }
  bool closed() const { return !core_ || core_->closed(); }
  explicit operator bool() const { return core_ != nullptr; }
  QueueGauge gauge() const { return QueueGauge(core_); }

 private:
  std::shared_ptr<detail::QueueCore> core_;
};

// The receiving end of a queue read by a thread.
template <class T>
class BlockingReceiver {
 public:
  explicit BlockingReceiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
  BlockingReceiver(BlockingReceiver&&) noexcept = default;
  BlockingReceiver& operator=(BlockingReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  BlockingReceiver(const BlockingReceiver&) = delete;
  BlockingReceiver& operator=(const BlockingReceiver&) = delete;
  ~BlockingReceiver() { release(); }

  // The next item; none once the queue is closed and empty.
  std::optional<T> pop() {
    return state_->pop_blocking([] { return false; });
  }
  // The next item; none on time-out or once the queue is closed and empty.
  std::optional<T> pop_for(std::chrono::steady_clock::duration limit) {
    return state_->pop_until(std::chrono::steady_clock::now() + limit);
  }
  std::optional<T> try_pop() { return state_->try_pop(); }
  bool finished() const { return state_->finished(); }
  // Refuses every later send and drops what is queued.
  void close() { state_->discard(); }

 private:
  void release() {
    if (state_) state_->discard();
  }
  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
struct BlockingQueue {
  using Sender = runtime::Sender<T>;
  using Receiver = BlockingReceiver<T>;

  static std::pair<Sender, Receiver> create() {
    auto state = std::make_shared<detail::QueueState<T>>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace vl_agent::runtime
