// Stand-ins for the runner's facilities in unit tests: a clock the test moves, a sleeper the test
// releases step by step, a journal of what the runner logged and slept, and a scripted WebSocket
// connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/websocket_client.h"
#include "util/clock.h"

namespace tovisk::runner::testing {

// A steady clock that only moves when told to; safe to read from any thread.
class SteppedClock final : public Clock {
 public:
  time_point now() const override { return time_point(duration(offset_.load())); }
  void run_after(duration, std::function<void()>) override {}
  void advance(duration by) { offset_.fetch_add(by.count()); }

 private:
  std::atomic<duration::rep> offset_{0};
};

// What the runner thread did, in order: "log:<text>" and "sleep:<ms>" entries.
class Journal {
 public:
  void add(std::string entry) {
    {
      std::lock_guard lock(mutex_);
      entries_.push_back(std::move(entry));
    }
    changed_.notify_all();
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  std::size_t count(const std::string& entry) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& e : entries_) n += e == entry ? 1 : 0;
    return n;
  }
  // Waits until `entry` has been added at least `times` times; false after `limit`.
  bool wait_for(const std::string& entry, std::size_t times = 1,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      std::size_t n = 0;
      for (const auto& e : entries_) n += e == entry ? 1 : 0;
      return n >= times;
    });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> entries_;
};

// Each sleep is journalled and then blocks until the test lets it go (or lets every sleep go).
class GatedSleeper {
 public:
  explicit GatedSleeper(Journal& journal) : journal_(journal) {}

  void sleep(std::chrono::milliseconds duration) {
    journal_.add("sleep:" + std::to_string(duration.count()));
    std::unique_lock lock(mutex_);
    const std::size_t ticket = ++calls_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_ || released_ >= ticket; });
    const auto pause = pause_;
    lock.unlock();
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  // Lets the next `n` sleeps (counting those already waiting) return.
  void release(std::size_t n = 1) {
    std::lock_guard lock(mutex_);
    released_ += n;
    changed_.notify_all();
  }
  // Every sleep, now and later, returns after `pause` (at once by default).
  void open(std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    std::lock_guard lock(mutex_);
    open_ = true;
    pause_ = pause;
    changed_.notify_all();
  }
  // Waits until `n` sleeps have begun.
  bool wait_calls(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return calls_ >= n; });
  }
  std::size_t calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  Journal& journal_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t calls_ = 0;
  std::size_t released_ = 0;
  bool open_ = false;
  std::chrono::milliseconds pause_{0};
};

// What a scripted connection saw: the texts sent and the wake-ups. A send can be made to fail.
struct Wire {
  std::vector<std::string> sent;
  std::size_t fail_sends_from = 0;  // 0: never fail; n: the n-th send of this wire and later fail
  int wakes = 0;
  std::function<void()> on_send;  // runs after each text is recorded
};

// A connection that plays a script: each read_until takes the next step, after running its
// action (which may move the clock or change the runner state). When the script runs out, reads
// fail.
class ScriptedConnection final : public net::WebSocketConnection {
 public:
  struct Step {
    net::WsEvent event;
    std::function<void()> before;
  };

  ScriptedConnection(std::deque<Step> script, Wire& wire)
      : script_(std::move(script)), wire_(wire) {}

  net::WsEvent read_until(Deadline) override {
    if (script_.empty()) return {net::WsEventKind::Failed, "script ended"};
    Step step = std::move(script_.front());
    script_.pop_front();
    if (step.before) step.before();
    return step.event;
  }
  bool send_text(std::string_view text) override {
    wire_.sent.emplace_back(text);
    if (wire_.on_send) wire_.on_send();
    return wire_.fail_sends_from == 0 || wire_.sent.size() < wire_.fail_sends_from;
  }
  void wake() override { ++wire_.wakes; }

 private:
  std::deque<Step> script_;
  Wire& wire_;
};

inline ScriptedConnection::Step idle(std::function<void()> before = {}) {
  return {{net::WsEventKind::Timeout, {}}, std::move(before)};
}
inline ScriptedConnection::Step frame(net::WsEventKind kind, std::string data = {},
                                      std::function<void()> before = {}) {
  return {{kind, std::move(data)}, std::move(before)};
}

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tovisk-runner-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tovisk::runner::testing
