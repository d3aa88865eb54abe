// The outgoing queue of one runner connection: many producers (the worker threads started during
// the connection), one consumer (the runner thread, which alone writes to the socket). When the
// connection ends the queue is closed: what it still holds is dropped and whatever producers post
// afterwards is discarded, so work started before a reconnect never reaches the service.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tovisk::runner {

// How much text the queue may hold before a producer that waits for room (an engine's output
// relay) is held back. Results and progress are never held back.
inline constexpr std::size_t kOutboxRoom = 4 * 1024 * 1024;

class OutgoingQueue {
 public:
  // `wake` is called, under the queue's lock, after each text is queued; it tells the runner
  // thread to send at once instead of at its next tick. Closing the queue forgets it, so it is
  // never called after the connection it refers to is gone.
  explicit OutgoingQueue(std::function<void()> wake = {}, std::size_t room = kOutboxRoom);

  OutgoingQueue(const OutgoingQueue&) = delete;
  OutgoingQueue& operator=(const OutgoingQueue&) = delete;

  // Appends one complete JSON text. Never blocks for long and never fails visibly.
  void post(std::string text);
  // Appends several texts, in order, with one wake: for a burst such as an engine's output.
  void post_all(std::vector<std::string> texts);

  // Waits while the queue holds more than its room and is open. A producer that can wait (an
  // engine's output relay) calls it before reading more, so a slow service slows the engine
  // down instead of the queue growing without limit; nothing is dropped or reordered.
  void wait_for_room();

  // Everything queued so far, oldest first, leaving the queue empty.
  std::deque<std::string> take_all();

  // Drops what is queued and refuses everything later.
  void close();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable drained_;
  std::deque<std::string> texts_;
  std::size_t bytes_ = 0;
  std::size_t room_;
  std::function<void()> wake_;
  bool closed_ = false;
};

// A producer handle: what a worker keeps to post messages to the connection it was started
// during. Copies share the queue. A default-constructed handle discards everything.
class Outbox {
 public:
  Outbox() = default;
  explicit Outbox(std::shared_ptr<OutgoingQueue> queue) : queue_(std::move(queue)) {}

  void post(std::string text) const;
  void post_all(std::vector<std::string> texts) const;
  // See OutgoingQueue::wait_for_room; returns at once for a handle without a queue.
  void wait_for_room() const;

 private:
  std::shared_ptr<OutgoingQueue> queue_;
};

}  // namespace tovisk::runner
