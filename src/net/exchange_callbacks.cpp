#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "net/exchange.h"
#include "net/http_text.h"
#include "util/text.h"

namespace tovisk::net {
namespace {

// Whether curl sends the request body again after following a redirect with this status. It
// mirrors curl's own rule: 303 always turns into a body-less GET, 301 and 302 do so for POST-style
// requests (PUT keeps its body), and every other redirect repeats the request as it was.
bool body_survives_redirect(int status, bool sent_as_put) {
  if (status == 303) return false;
  if (status == 301 || status == 302) return sent_as_put;
  return true;
}

}  // namespace

bool Exchange::deliver_head() {
  head_delivered_ = true;
  if (!handlers_.on_head) return true;
  return call_handler([&] { return handlers_.on_head(head_); });
}

// A finished head is the final one unless curl is about to follow it: curl follows every 3xx
// answer that carries a non-empty Location when redirects are enabled.
bool Exchange::head_is_final() const {
  if (head_.status < 200) return false;
  if (request_.redirects == Redirects::Follow && head_.status >= 300 && head_.status < 400) {
    const std::string* location = find_header(head_.headers, "Location");
    if (location && !trim(*location).empty()) return false;
  }
  return true;
}

void Exchange::start_head(std::string_view line) {
  head_ = HttpResponseHead{};
  head_complete_ = false;
  in_head_ = true;
  // "HTTP/1.1 404 Not Here": the version, the three-digit status, then the reason phrase
  // verbatim. HTTP/2 has no reason phrase, and curl writes its status line without one.
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return;
  std::string_view rest = line.substr(space + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (rest.size() < 3 ||
      !std::all_of(rest.begin(), rest.begin() + 3, [](char c) { return c >= '0' && c <= '9'; })) {
    return;
  }
  head_.status = (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
  rest.remove_prefix(3);
  if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  head_.reason = std::string(trim(rest));
}

bool Exchange::on_header_line(std::string_view line) {
  note_received();
  if (head_delivered_) return true;  // trailers after the body; the head is settled
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    // Each status line opens a new head: an interim 1xx answer or, with redirects followed,
    // the next answer in the chain. Only the last one counts.
    start_head(line);
    return true;
  }
  if (!in_head_) return true;

  if (line.empty()) {
    in_head_ = false;
    if (head_.status >= 100 && head_.status < 200) return true;  // interim answer, wait on
    head_complete_ = true;
    if (head_is_final()) return deliver_head();
    return true;
  }
  if (is_space(line.front())) {
    // An obsolete folded continuation line belongs to the previous header's value.
    if (!head_.headers.empty()) {
      std::string& value = head_.headers.back().second;
      const std::string_view more = trim(line);
      if (!more.empty()) {
        if (!value.empty()) value += ' ';
        value += more;
      }
    }
    return true;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return true;
  head_.headers.emplace_back(std::string(line.substr(0, colon)),
                             std::string(trim(line.substr(colon + 1))));
  return true;
}

bool Exchange::on_body_bytes(std::string_view chunk) {
  note_received();
  // curl skips the bodies of answers it follows, so the first body byte always belongs to the
  // final answer.
  if (!head_delivered_ && !deliver_head()) return false;
  if (!handlers_.on_body || chunk.empty()) return true;
  return call_handler([&] { return handlers_.on_body(chunk); });
}

std::size_t Exchange::on_read(char* buffer, std::size_t capacity) {
  std::size_t count = 0;
  if (request_.body) {
    const std::string& body = *request_.body;
    count = std::min(capacity, body.size() - body_offset_);
    std::memcpy(buffer, body.data() + body_offset_, count);
  } else if (request_.body_reader) {
    try {
      count = request_.body_reader(buffer, capacity);
    } catch (...) {
      exception_ = std::current_exception();
      stop_ = Stop::Handler;
      return CURL_READFUNC_ABORT;
    }
    if (count > capacity) {
      stop_ = Stop::ReaderOverrun;
      return CURL_READFUNC_ABORT;
    }
  }
  body_offset_ += count;
  note_sent();
  const std::optional<std::uint64_t> size = body_size();
  if (count == 0 || (size && body_offset_ >= *size)) sending_ = false;
  return count;
}

bool Exchange::on_seek(curl_off_t offset, int origin) {
  // Only a body held in memory can be sent again from the start, for a redirect or a retry
  // on a fresh connection.
  if (!request_.body || origin != SEEK_SET || offset < 0 ||
      static_cast<std::uint64_t>(offset) > request_.body->size()) {
    return false;
  }
  body_offset_ = static_cast<std::size_t>(offset);
  return true;
}

void Exchange::on_progress(curl_off_t downloaded, curl_off_t uploaded) {
  if (downloaded != last_downloaded_) {
    last_downloaded_ = downloaded;
    note_received();
  }
  if (uploaded != last_uploaded_) {
    last_uploaded_ = uploaded;
    note_sent();
  }
}

void Exchange::on_prereq() {
  // The connection stands and the request is about to go out. After a followed redirect the
  // head seen so far is the redirect's, and it decides whether the body goes out again; with
  // no head at all curl is retrying on a fresh connection and sends everything again.
  const bool follow = requests_started_ > 0 && head_complete_;
  const bool body = has_body() && !text::iequals_ascii(request_.method, "HEAD");
  sending_ = body && (!follow || body_survives_redirect(head_.status, sent_as_put_));
  if (sending_ && body_size() == std::uint64_t{0}) sending_ = false;
  ++requests_started_;
  connected_ = true;
  last_received_ = last_sent_ = Clock::now();
}

std::size_t Exchange::header_callback(char* data, std::size_t size, std::size_t count, void* self) {
  auto* exchange = static_cast<Exchange*>(self);
  const std::size_t total = size * count;
  return exchange->on_header_line(std::string_view(data, total)) ? total : 0;
}

std::size_t Exchange::write_callback(char* data, std::size_t size, std::size_t count, void* self) {
  auto* exchange = static_cast<Exchange*>(self);
  const std::size_t total = size * count;
  return exchange->on_body_bytes(std::string_view(data, total)) ? total : 0;
}

std::size_t Exchange::read_callback(char* buffer, std::size_t size, std::size_t count, void* self) {
  return static_cast<Exchange*>(self)->on_read(buffer, size * count);
}

int Exchange::seek_callback(void* self, curl_off_t offset, int origin) {
  return static_cast<Exchange*>(self)->on_seek(offset, origin) ? CURL_SEEKFUNC_OK
                                                               : CURL_SEEKFUNC_CANTSEEK;
}

int Exchange::progress_callback(void* self, curl_off_t, curl_off_t downloaded, curl_off_t,
                                curl_off_t uploaded) {
  static_cast<Exchange*>(self)->on_progress(downloaded, uploaded);
  return 0;
}

int Exchange::prereq_callback(void* self, char*, char*, int, int) {
  static_cast<Exchange*>(self)->on_prereq();
  return CURL_PREREQFUNC_OK;
}

}  // namespace tovisk::net
