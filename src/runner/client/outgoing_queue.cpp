#include "runner/client/outgoing_queue.h"

#include <utility>

namespace tovisk::runner {

OutgoingQueue::OutgoingQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

void OutgoingQueue::post(std::string text) {
  std::lock_guard lock(mutex_);
  if (closed_) {
    return;
  }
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
    texts_.push_back(std::move(text));
  }
  if (wake_) {
    wake_();
  }
}

std::deque<std::string> OutgoingQueue::take_all() {
  std::lock_guard lock(mutex_);
  return std::exchange(texts_, {});
}

void OutgoingQueue::close() {
  std::function<void()> wake;
  std::deque<std::string> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(texts_);
    wake.swap(wake_);
  }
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

}  // namespace tovisk::runner

namespace tovisk::runner {

void Outbox::post_all(std::vector<std::string> texts) const {
  if (queue_) {
    queue_->post_all(std::move(texts));
  }
}

}  // namespace tovisk::runner
