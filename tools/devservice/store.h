// What the stand-in remembers between requests: the requests it received, the reports the sample
// page sent, and the controls tests set. Safe to use from any thread; waiting is done on a
// condition variable so a waiting caller costs nothing until something arrives.
#pragma once

#include "message.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace tovisk::devservice {

enum class WaitOutcome { Found, TimedOut, ShuttingDown };

struct WaitResult {
  WaitOutcome outcome = WaitOutcome::TimedOut;
  nlohmann::json entry;  // the matching record or report when Found
};

struct RecordFilter {
  std::string path;                  // the target without its query; matched exactly
  std::optional<std::string> method; // when set, the method must match exactly
  std::uint64_t since = 0;           // only entries with a larger sequence number
};

class Store {
 public:
  // Oldest entries are dropped beyond these counts so a long session cannot exhaust memory.
  static constexpr std::size_t kMaxRecords = 50'000;
  static constexpr std::size_t kMaxReports = 10'000;

  // Remembers a request and returns its sequence number.
  std::uint64_t add_record(const Request& request);
  // Remembers a report (any JSON value) that arrived at `path`; returns its sequence number.
  std::uint64_t add_report(nlohmann::json report, const std::string& path, std::int64_t received_ms);

  nlohmann::json records_since(std::uint64_t since) const;  // JSON array, oldest first
  nlohmann::json reports_since(std::uint64_t since) const;  // JSON array, oldest first
  void clear_records();
  void clear_reports();

  // Blocks until a matching request has been recorded (an already recorded one counts), the
  // timeout passes, or shutdown() is called. The earliest matching record wins.
  WaitResult wait_record(const RecordFilter& filter, std::chrono::milliseconds timeout);
  // Same for a report that is a JSON object with the top-level key `key`.
  WaitResult wait_report(const std::string& key, std::uint64_t since, std::chrono::milliseconds timeout);

  // Status every /_api/ request answers with; 0 means normal answers.
  void set_api_status(int status);
  int api_status() const;

  // Wakes every waiter with ShuttingDown; later waits return at once.
  void shutdown();

 private:
  struct Entry {
    std::uint64_t seq = 0;
    std::string path;       // records: target without query; reports: empty
    std::string method;     // records only
    nlohmann::json value;   // what the JSON endpoints hand out
  };

  using Match = bool (*)(const Entry&, const void*);
  WaitResult wait_for(const std::deque<Entry>& entries, Match match, const void* context,
                      std::uint64_t since, std::chrono::milliseconds timeout);
  static nlohmann::json since_of(const std::deque<Entry>& entries, std::uint64_t since);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Entry> records_;
  std::deque<Entry> reports_;
  std::uint64_t next_seq_ = 1;
  int api_status_ = 0;
  bool shutting_down_ = false;
};

// Compact JSON text; text that is not valid UTF-8 is replaced rather than rejected.
inline std::string to_json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Target without its query string (and without a fragment, should a client send one).
std::string path_of(const std::string& target);

}  // namespace tovisk::devservice
