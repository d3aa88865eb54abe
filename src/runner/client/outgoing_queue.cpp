/*
 * Keeps one connection's texts in a deque under one mutex, with a byte count that wait_for_room
 * compares against the room. post never waits. take_all and close both empty the queue, reset the
 * count and wake every waiter.
 */
#include "runner/client/outgoing_queue.h"

#include <utility>

namespace tovisk::runner {

OutgoingQueue::OutgoingQueue(std::function<void()> wake, std::size_t room)
    : room_(room), wake_(std::move(wake)) {}

void OutgoingQueue::post(std::string text) {
  std::lock_guard lock(mutex_);
  if (closed_) {
    return;
  }
  bytes_ += text.size();
  texts_.push_back(std::move(text));
  if (wake_) {
    wake_();
  }
}

void OutgoingQueue::post_all(std::vector<std::string> texts) {
  if (texts.empty()) {
    return;
  }
  std::lock_guard lock(mutex_);
  if (closed_) {
    return;
  }
  for (std::string& text : texts) {
    bytes_ += text.size();
    texts_.push_back(std::move(text));
  }
  if (wake_) {
    wake_();
  }
}

void OutgoingQueue::wait_for_room() {
  std::unique_lock lock(mutex_);
  // With room 4 MiB and 5 MiB queued, the caller sleeps until take_all resets the count to zero or
  // close is called.
  drained_.wait(lock, [this] { return closed_ || bytes_ <= room_; });
}

std::deque<std::string> OutgoingQueue::take_all() {
  std::deque<std::string> texts;
  {
    std::lock_guard lock(mutex_);
    texts.swap(texts_);
    bytes_ = 0;
  }
  drained_.notify_all();
  return texts;
}

void OutgoingQueue::close() {
  std::function<void()> wake;
  std::deque<std::string> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(texts_);
    bytes_ = 0;
    // The wake function and the dropped texts are moved out so they are destroyed after the lock
    // is released. post and post_all check closed_ first, so wake is never called after this.
    wake.swap(wake_);
  }
  drained_.notify_all();
}

bool OutgoingQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void Outbox::post(std::string text) const {
  if (queue_) {
    queue_->post(std::move(text));
  }
}

void Outbox::post_all(std::vector<std::string> texts) const {
  if (queue_) {
    queue_->post_all(std::move(texts));
  }
}

void Outbox::wait_for_room() const {
  if (queue_) {
    queue_->wait_for_room();
  }
}

}  // namespace tovisk::runner
