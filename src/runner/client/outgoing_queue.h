// The outgoing queue of one runner connection: many producers (the worker threads started during
// the connection), one consumer (the runner thread, which alone writes to the socket). When the
// connection ends the queue is closed: what it still holds is dropped and whatever producers post
// afterwards is discarded, so work started before a reconnect never reaches the service.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tovisk::runner {

class OutgoingQueue {
 public:
  // `wake` is called, under the queue's lock, after each text is queued; it tells the runner
  // thread to send at once instead of at its next tick. Closing the queue forgets it, so it is
  // never called after the connection it refers to is gone.
  explicit OutgoingQueue(std::function<void()> wake = {});

  OutgoingQueue(const OutgoingQueue&) = delete;
  OutgoingQueue& operator=(const OutgoingQueue&) = delete;

  // Appends one complete JSON text. Never blocks for long and never fails visibly.
  void post(std::string text);
  // Appends several texts, in order, with one wake: for a burst such as an engine's output.
  void post_all(std::vector<std::string> texts);

  // Everything queued so far, oldest first, leaving the queue empty.
  std::deque<std::string> take_all();

  // Drops what is queued and refuses everything later.
  void close();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> texts_;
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

 private:
  std::shared_ptr<OutgoingQueue> queue_;
};

}  // namespace tovisk::runner
