// A recording fake of the window facility for unit tests of the shell's logic.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <map>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "util/clock.h"

namespace tovisk::testing {

// Implements each Desktop call by recording it in public fields, mostly as text entries in
// `calls`, so a test can act through the interface and then read or preset those fields; only the
// posted-task queue is guarded by a lock.
class FakeDesktop final : public platform::Desktop {
 public:
  // One added webview: the spec it was added with and whether it is shown; add_webview always
  // starts it visible.
  struct View {
    platform::WebviewSpec spec;
    bool visible = true;
  };

  std::expected<void, std::string> create_window(const platform::WindowSpec& spec) override {
    window = spec;
    calls.push_back("create_window");
    return {};
  }
  // When fail_add_webview is set it fails with "cannot" and records nothing; otherwise adding a
  // label already present replaces its spec, makes it visible again and logs another "add" entry.
  std::expected<void, std::string> add_webview(const platform::WebviewSpec& spec) override {
    if (fail_add_webview) return std::unexpected("cannot");
    views[spec.label] = View{spec, true};
    calls.push_back("add " + spec.label);
    return {};
  }
  std::expected<void, std::string> show_window() override {
    calls.push_back("show_window");
    return {};
  }
  void set_invoke_handler(platform::InvokeHandler h) override { invoke = std::move(h); }
  bool has_webview(std::string_view label) const override {
    return views.contains(std::string(label));
  }
  // Scripts for a label with no webview are dropped without a trace, so evals holds only scripts
  // aimed at existing views.
  void eval(std::string_view label, std::string_view script) override {
    if (has_webview(label)) evals.emplace_back(std::string(label), std::string(script));
  }
  void show_webview(std::string_view l) override { set_visible(l, true, "show "); }
  void hide_webview(std::string_view l) override { set_visible(l, false, "hide "); }
  void focus_webview(std::string_view l) override {
    if (has_webview(l)) {
      focused = std::string(l);
      calls.push_back("focus " + focused);
    }
  }
  // Only an erase that removed something is logged, so closing an unknown or already closed label
  // leaves calls unchanged.
  void close_webview(std::string_view l) override {
    if (views.erase(std::string(l)) > 0) calls.push_back("close " + std::string(l));
  }
  // Logged even for unknown labels, and the stored spec is not touched, so webview_url keeps
  // reporting the url the view was added with.
  void load_url(std::string_view l, std::string_view url) override {
    calls.push_back("load " + std::string(l) + " " + std::string(url));
  }
  std::optional<std::string> webview_url(std::string_view l) const override {
    const auto it = views.find(std::string(l));
    if (it == views.end()) return std::nullopt;
    return it->second.spec.url;
  }
  void fit_webviews() override { calls.push_back("fit"); }
  std::optional<platform::LogicalSize> client_size() const override {
    return platform::LogicalSize{1280, 800};
  }
  void present_window() override {
    window_visible = true;
    calls.push_back("present_window");
  }
  void hide_window() override {
    window_visible = false;
    calls.push_back("hide_window");
  }
  // Reports the `focus` field, which only a test sets; focus_webview changes `focused`, not this.
  bool has_focus() const override { return focus; }
  void set_attention(bool on, const platform::RgbaImage& overlay) override {
    attention.push_back(on);
    attention_overlay = overlay;
  }
  void minimize() override { calls.push_back("minimize"); }
  void toggle_maximize() override {
    maximized = !maximized;
    calls.push_back("toggle_maximize");
  }
  bool is_maximized() const override { return maximized; }
  void start_dragging() override { calls.push_back("start_dragging"); }
  void request_close() override { calls.push_back("request_close"); }
  // Starts from the test-set `state` and overrides maximized with the value toggle_maximize keeps,
  // so the two cannot disagree.
  platform::WindowState window_state() const override {
    platform::WindowState out = state;
    out.maximized = maximized;
    return out;
  }
  void set_title(std::string_view title) override {
    state.title = std::string(title);
    calls.push_back("set_title " + state.title);
  }
  std::string engine_version() const override { return "2.50.6"; }
  void toggle_devtools(std::string_view label) override {
    calls.push_back("devtools " + std::string(label));
  }
  void set_window_event_handler(platform::WindowEventHandler h) override {
    window_events = std::move(h);
  }
  void open_external(std::string_view url) override { opened.emplace_back(url); }
  // The chooser answers at once with `picked`; the title it was given is kept.
  void pick_folder(std::string_view title,
                   std::function<void(std::optional<std::string>)> done) override {
    picker_titles.emplace_back(title);
    done(picked);
  }
  // The question is kept; the answer is `answer`, given at once.
  void ask(const platform::Question& question, std::function<void(bool)> done) override {
    questions.push_back(question);
    done(answer);
  }
  bool open_folder(const std::string& path) override {
    opened_folders.push_back(path);
    return folder_opens;
  }
  // Any thread, like the real one.
  void post_to_main(std::function<void()> task) override {
    // The lock lets worker threads post while drain or drain_until run on the test thread; the
    // notify wakes a drain_until that is waiting for work.
    std::lock_guard lock(post_mutex_);
    posted.push_back(std::move(task));
    post_changed_.notify_all();
  }
  void quit(int code) override { quit_code = code; }

  // Runs posted tasks until none are left.
  void drain() {
    // Each task is taken out under the lock and run after the lock is released, so a task may post
    // further tasks, and those run within the same drain.
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(post_mutex_);
        if (posted.empty()) return;
        task = std::move(posted.front());
        posted.pop_front();
      }
      task();
    }
  }
  // Runs posted tasks, waiting for more, until `done` holds or the time runs out.
  bool drain_until(const std::function<bool()>& done,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // The deadline is fixed once, so repeated wakeups never stretch the total wait past `timeout`.
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      drain();
      if (done()) return true;
      std::unique_lock lock(post_mutex_);
      // Waits for a new post; if the deadline passes with nothing posted, done() is checked once
      // more and its answer returned, so false means the condition never held.
      if (!post_changed_.wait_until(lock, end, [&] { return !posted.empty(); })) return done();
    }
  }
  bool visible(const std::string& l) const {
    const auto it = views.find(l);
    return it != views.end() && it->second.visible;
  }

  std::optional<platform::WindowSpec> window;
  std::map<std::string, View> views;
  std::vector<std::string> calls;
  std::vector<std::pair<std::string, std::string>> evals;
  std::vector<std::string> opened;
  std::vector<std::string> picker_titles;
  std::vector<platform::Question> questions;
  bool answer = false;
  std::optional<std::string> picked;
  std::vector<std::string> opened_folders;
  bool folder_opens = true;
  // Filled by post_to_main and emptied front first by drain, both under post_mutex_.
  std::deque<std::function<void()>> posted;
  std::string focused;
  platform::InvokeHandler invoke;
  bool maximized = false;
  platform::WindowState state;  // what window_state() reports, apart from `maximized`
  bool window_visible = false;
  bool focus = false;
  std::vector<bool> attention;
  platform::RgbaImage attention_overlay;
  platform::WindowEventHandler window_events;
  bool fail_add_webview = false;
  std::optional<int> quit_code;

 private:
  std::mutex post_mutex_;
  std::condition_variable post_changed_;
  // Unknown labels are ignored and not logged; `what` is the log prefix, including its trailing
  // space.
  void set_visible(std::string_view l, bool v, const char* what) {
    const auto it = views.find(std::string(l));
    if (it == views.end()) return;
    it->second.visible = v;
    calls.push_back(what + std::string(l));
  }
};

// A clock that only moves when told; delayed tasks run when their time comes.
class FakeClock final : public Clock {
 public:
  time_point now() const override { return now_; }
  // Tasks are keyed by due time; the multimap keeps tasks due at the same instant in the order
  // they were scheduled.
  void run_after(duration delay, std::function<void()> task) override {
    pending_.emplace(now_ + delay, std::move(task));
  }
  // Runs every task due by now_ + by in time order, setting now_ to each task's due time before
  // calling it. Example: at time 0 with tasks due at 5 and 20, advance(10) runs the first with
  // now() at 5, then leaves now() at 10 and one task pending.
  void advance(duration by) {
    const auto until = now_ + by;
    while (!pending_.empty() && pending_.begin()->first <= until) {
      // Extracting the node before running it lets the task call run_after; a task it schedules
      // inside the window runs in this same advance.
      auto node = pending_.extract(pending_.begin());
      now_ = node.key();
      node.mapped()();
    }
    now_ = until;
  }
  std::size_t pending() const { return pending_.size(); }

 private:
  time_point now_{};
  std::multimap<time_point, std::function<void()>> pending_;
};

}  // namespace tovisk::testing
