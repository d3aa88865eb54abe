/*
 * Keeps received requests and reports in two bounded deques under one mutex. Each entry is stamped
 * from a single shared counter, so sequence numbers rise across both kinds and each deque stays
 * sorted by seq. Adders append under the lock, drop the oldest entry once past the cap, and notify
 * the condition variable after releasing the lock; readers and waiters binary-search by seq. Both
 * waits share one loop, wait_for, which takes a plain function pointer plus an opaque context
 * pointer that must outlive the call.
 */
#include "store.h"

#include <algorithm>
#include <utility>

namespace tovisk::devservice {

// Cuts at the first '?' or '#', so "/a?x#y" gives "/a"; a target with neither comes back whole.
std::string path_of(const std::string& target) {
  const auto end = target.find_first_of("?#");
  return end == std::string::npos ? target : target.substr(0, end);
}

std::uint64_t Store::add_record(const Request& request) {
  // Headers are built as [name, value] pairs before taking the lock, which keeps the critical
  // section short.
  nlohmann::json headers = nlohmann::json::array();
  for (const auto& [name, value] : request.headers) headers.push_back({name, value});

  Entry entry;
  entry.path = path_of(request.target);
  entry.method = request.method;
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(mutex_);
    seq = next_seq_++;
    entry.seq = seq;
    entry.value = {
        {"seq", entry.seq},
        {"time", request.received_ms},
        {"method", request.method},
        {"target", request.target},
        {"path", entry.path},
        {"version", request.version},
        {"headers", std::move(headers)},
        {"body", request.body},
    };
    records_.push_back(std::move(entry));
    // At most one entry over the cap can exist at this point, so a single pop_front brings the
    // size back to kMaxRecords.
    if (records_.size() > kMaxRecords) records_.pop_front();
  }
  // Notifying after the lock is released means woken waiters do not immediately block again on the
  // mutex.
  changed_.notify_all();
  return seq;
}

std::uint64_t Store::add_report(nlohmann::json report, const std::string& path,
                                std::int64_t received_ms) {
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(mutex_);
    seq = next_seq_++;
    Entry entry;
    entry.seq = seq;
    entry.value = {
        {"seq", seq},
        {"time", received_ms},
        {"path", path},
        {"report", std::move(report)},
    };
    reports_.push_back(std::move(entry));
    if (reports_.size() > kMaxReports) reports_.pop_front();
  }
  changed_.notify_all();
  return seq;
}

// upper_bound needs entries sorted by seq, which holds because a seq is assigned and its entry
// appended within one lock hold. With seqs 3, 5, 8 and since 5, only the entry for 8 is copied.
nlohmann::json Store::since_of(const std::deque<Entry>& entries, std::uint64_t since) {
  nlohmann::json out = nlohmann::json::array();
  auto it = std::upper_bound(entries.begin(), entries.end(), since,
                             [](std::uint64_t s, const Entry& e) { return s < e.seq; });
  for (; it != entries.end(); ++it) out.push_back(it->value);
  return out;
}

nlohmann::json Store::records_since(std::uint64_t since) const {
  std::lock_guard lock(mutex_);
  return since_of(records_, since);
}

nlohmann::json Store::reports_since(std::uint64_t since) const {
  std::lock_guard lock(mutex_);
  return since_of(reports_, since);
}

void Store::clear_records() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

void Store::clear_reports() {
  std::lock_guard lock(mutex_);
  reports_.clear();
}

// The caller must not hold mutex_. Because the scan position is kept as a seq rather than an
// iterator, entries popped from the front or cleared while waiting cannot invalidate it.
WaitResult Store::wait_for(const std::deque<Entry>& entries, Match match, const void* context,
                           std::uint64_t since, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  // Entries up to `checked` have been looked at already; each wake-up only scans what is new.
  std::uint64_t checked = since;
  for (;;) {
    if (shutting_down_) return {WaitOutcome::ShuttingDown, nullptr};
    auto it = std::upper_bound(entries.begin(), entries.end(), checked,
                               [](std::uint64_t s, const Entry& e) { return s < e.seq; });
    for (; it != entries.end(); ++it) {
      if (match(*it, context)) return {WaitOutcome::Found, it->value};
      // Only entries that did not match are passed over, so a later wake-up never rescans them.
      checked = it->seq;
    }
    // Spurious or unrelated wake-ups, such as an entry added to the other deque, simply rerun the
    // scan from checked.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // One last look: something may have arrived together with the deadline.
      auto last = std::upper_bound(entries.begin(), entries.end(), checked,
                                   [](std::uint64_t s, const Entry& e) { return s < e.seq; });
      for (; last != entries.end(); ++last) {
        if (match(*last, context)) return {WaitOutcome::Found, last->value};
      }
      return {WaitOutcome::TimedOut, nullptr};
    }
  }
}

WaitResult Store::wait_record(const RecordFilter& filter, std::chrono::milliseconds timeout) {
  return wait_for(
      records_,
      [](const Entry& e, const void* context) {
        // The context is the filter passed below; the path compare is exact, so a query in the
        // target must already be stripped.
        const auto& f = *static_cast<const RecordFilter*>(context);
        return e.path == f.path && (!f.method || e.method == *f.method);
      },
      &filter, filter.since, timeout);
}

WaitResult Store::wait_report(const std::string& key, std::uint64_t since,
                              std::chrono::milliseconds timeout) {
  return wait_for(
      reports_,
      [](const Entry& e, const void* context) {
        const auto& k = *static_cast<const std::string*>(context);
        // at() finds the key because add_report always stores "report"; reports that are arrays or
        // scalars never match.
        const auto& report = e.value.at("report");
        return report.is_object() && report.contains(k);
      },
      &key, since, timeout);
}

void Store::set_api_status(int status) {
  std::lock_guard lock(mutex_);
  api_status_ = status;
}

int Store::api_status() const {
  std::lock_guard lock(mutex_);
  return api_status_;
}

// The flag is set under the lock before notifying, so a waiter cannot miss it between checking the
// flag and going to sleep.
void Store::shutdown() {
  {
    std::lock_guard lock(mutex_);
    shutting_down_ = true;
  }
  changed_.notify_all();
}

}  // namespace tovisk::devservice
