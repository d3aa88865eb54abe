// One connection of the origin server as it is served: the socket reads and writes, the reading
// of a request past its first read, the choice between the API route and the UI folder, and the
// AnswerSink every answer goes through. The event loop makes the first read and hands on what
// would wait; a worker reads the rest of the request and sends the rest of the answer.
//
// Thread: whichever thread serves the connection. The thread leading the event loop sends only
// through a sink that never waits; every wait on the page happens on a worker, and is bounded by
// the socket time limits the connection took from the listener.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "origin/http_exchange.h"
#include "origin/static_serving.h"

namespace tovisk::origin {

// Further reads of a request body take at most this many bytes at a time.
inline constexpr std::size_t kBodyReadSize = 8192;

// The system's text for an errno value, starting in lower case.
std::string errno_text(int error);

// A socket time limit shows up as EAGAIN on a blocking socket.
std::string read_error(int error);

// Reads once; -1 with errno on failure. An interrupted read is repeated. `flags` as for recv
// (MSG_DONTWAIT: the event loop never waits).
ssize_t read_some(int fd, char* buffer, std::size_t capacity, int flags = 0);

// sendfile has no MSG_NOSIGNAL: a page that went away raises SIGPIPE, whose default action ends
// the process. Every thread that sends keeps the signal blocked, so such a write only fails with
// EPIPE, and takes back the signal it left pending on the thread.
void block_sigpipe();

// Where an answer goes. A worker's socket blocks, each wait bounded by the send time limit. An
// event loop's socket never blocks: whatever it does not take at once (the rest of the bytes, the
// rest of the file) is kept here, and a worker finishes the answer.
class AnswerSink {
 public:
  AnswerSink(int fd, bool blocking) : fd_(fd), blocking_(blocking) {}
  // An unfinished answer moves from the loop's stack to the worker's job.
  AnswerSink(AnswerSink&& other) noexcept;
  AnswerSink(const AnswerSink&) = delete;
  AnswerSink& operator=(const AnswerSink&) = delete;
  AnswerSink& operator=(AnswerSink&&) = delete;
  ~AnswerSink();

  std::expected<void, std::string> send(iovec* pieces, int count, int flags = 0);

  // Sends the file's first `file.size` bytes after everything sent so far, and takes the file
  // over. A file that shrank since it was opened cannot fill the length already announced: the
  // connection ends there and the page sees a short body.
  std::expected<void, std::string> send_file(OpenedFile& file, std::string_view name);

  // Some of the answer is still to be sent.
  [[nodiscard]] bool unfinished() const { return !rest_.empty() || file_.fd >= 0; }

  // Sends what the event loop kept, on the worker's blocking socket.
  std::expected<void, std::string> finish();

 private:
  // Sends the file from its offset on. A blocking socket waits for room (each call at most the
  // send time limit, returning what it sent when the limit ends a stall part-way); a non-blocking
  // one keeps the file where the socket filled up.
  std::expected<void, std::string> pump_file();

  int fd_;
  bool blocking_;
  bool nonblocking_ = false;  // the loop set O_NONBLOCK on the socket for sendfile
  std::string rest_;          // bytes the non-blocking socket did not take, in order
  struct {
    int fd = -1;  // while some of the file is still to be sent
    std::string name;
    off_t offset = 0;
    off_t size = 0;
  } file_;
};

// The connection back to the page as the gateway and the error answers see it.
class SocketConnection final : public PageConnection {
 public:
  explicit SocketConnection(AnswerSink& sink) : sink_(sink) {}

  std::expected<void, std::string> write_all(std::string_view bytes) override;

 private:
  AnswerSink& sink_;
};

// What a worker keeps between connections.
struct WorkerBuffers {
  std::unique_ptr<char[]> body_read = std::make_unique_for_overwrite<char[]>(kBodyReadSize);
  AnswerBuffers answer;
};

// Answers the request whose first read a loop handed over: the API route takes it, or the UI
// folder answers it (`ui_prefix` is that folder followed by "/", empty for the current folder).
// An error means the connection ends without an answer.
std::expected<void, std::string> answer_request(int fd, std::string_view first_read,
                                                const ApiRoute& api, std::string_view ui_prefix,
                                                WorkerBuffers& buffers);

}  // namespace tovisk::origin
