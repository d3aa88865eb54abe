// One exchange of the HTTP client. It checks the request and sets it up on the easy handle it
// leases, drives the transfer through the leased multi handle until curl is done or one of our
// own time limits ends it, and turns curl's callbacks into the caller's handlers. The set-up and
// the driving loop are in exchange.cpp; what curl calls back during the transfer is in
// exchange_callbacks.cpp.
//
// Thread: the caller's. Everything runs on it, curl's callbacks too (from inside
// curl_multi_socket_action). A handler's exception is kept and rethrown once the transfer has
// been torn down, never unwound through curl.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "net/curl_handles.h"
#include "net/http_client.h"
#include "net/http_errors.h"

namespace tovisk::net {

class Exchange {
 public:
  Exchange(const HttpRequest& request, const HttpHandlers& handlers)
      : request_(request), handlers_(handlers) {}

  std::expected<HttpResponseHead, HttpError> run();

 private:
  // The request and its set-up (exchange.cpp).
  Outcome outcome_so_far() const;
  std::optional<HttpError> validate() const;
  bool has_body() const;
  std::optional<std::uint64_t> body_size() const;
  bool configure(CURL* easy, HeaderList& header_list);
  static long to_curl_ms(std::chrono::milliseconds limit);
  template <typename Set>
  void configure_method(Set& set);
  bool build_header_list(HeaderList& list);

  // The driving loop (exchange.cpp).
  CURLcode perform(CURLM* multi, CURL* easy, Watch& watch);
  std::optional<std::pair<Clock::time_point, Stop>> next_deadline() const;

  void note_received() { last_received_ = Clock::now(); }
  void note_sent() { last_sent_ = Clock::now(); }

  // Runs a caller's handler; an exception must not unwind through curl's C frames, so it is kept
  // and rethrown once the transfer has been torn down.
  template <typename F>
  bool call_handler(F&& handler) {
    try {
      if (handler()) return true;
    } catch (...) {
      exception_ = std::current_exception();
    }
    stop_ = Stop::Handler;
    return false;
  }

  // What curl calls back during the transfer (exchange_callbacks.cpp).
  bool deliver_head();
  bool head_is_final() const;
  void start_head(std::string_view line);
  bool on_header_line(std::string_view line);
  bool on_body_bytes(std::string_view chunk);
  std::size_t on_read(char* buffer, std::size_t capacity);
  bool on_seek(curl_off_t offset, int origin);
  void on_progress(curl_off_t downloaded, curl_off_t uploaded);
  void on_prereq();

  static std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t read_callback(char* buffer, std::size_t size, std::size_t count, void* self);
  static int seek_callback(void* self, curl_off_t offset, int origin);
  static int progress_callback(void* self, curl_off_t, curl_off_t downloaded, curl_off_t,
                               curl_off_t uploaded);
  static int prereq_callback(void* self, char*, char*, int, int);

  const HttpRequest& request_;
  const HttpHandlers& handlers_;

  HttpResponseHead head_;
  bool in_head_ = false;
  bool head_complete_ = false;
  bool head_delivered_ = false;

  bool sent_as_put_ = false;
  bool connected_ = false;
  bool sending_ = false;
  int requests_started_ = 0;
  std::uint64_t body_offset_ = 0;
  curl_off_t last_downloaded_ = 0;
  curl_off_t last_uploaded_ = 0;
  Clock::time_point last_received_{};
  Clock::time_point last_sent_{};

  Stop stop_ = Stop::None;
  std::exception_ptr exception_;
};

}  // namespace tovisk::net
