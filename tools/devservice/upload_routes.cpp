/*
 * Implements the upload routes against one process-wide UploadDesk that records each PUT under
 * /upload/ and answers it according to the current lever. handle_upload dispatches on the
 * query-stripped path and the method. The desk's mutex serializes receipts, lever changes, listing
 * and clearing across server threads. Each record keeps the size, a digest and the first bytes of
 * the body rather than the body itself.
 */
#include "upload_routes.h"

#include <openssl/evp.h>

#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

namespace tovisk::devservice {
namespace {

// EVP_sha256 yields a 32-byte digest, so the result is 64 lowercase hex characters; pair holds two
// digits plus the terminating NUL.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

// How many leading body bytes a record keeps, to tell what kind of file arrived.
constexpr std::size_t kHeadBytes = 16;

// What the uploads received and how the next ones are answered; one per process.
class UploadDesk {
 public:
  // Hashing happens under the lock, and the answer reflects the lever as it stood when this upload
  // was recorded.
  Response receive(const Request& request) {
    nlohmann::json headers = nlohmann::json::array();
    for (const auto& [name, value] : request.headers) headers.push_back({name, value});
    std::lock_guard lock(mutex_);
    records_.push_back({{"method", request.method},
                        {"target", request.target},
                        {"headers", std::move(headers)},
                        {"size", request.body.size()},
                        {"sha256", sha256_hex(request.body)},
                        {"head", request.body.substr(0, kHeadBytes)},
                        {"received_ms", request.received_ms}});
    Response response = json_response(status_, R"({"ok":true})");
    response.drop = drop_;
    return response;
  }

  void set_lever(int status, bool drop) {
    std::lock_guard lock(mutex_);
    status_ = status;
    drop_ = drop;
  }

  nlohmann::json records() const {
    std::lock_guard lock(mutex_);
    return nlohmann::json(records_);
  }

  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
    status_ = 200;
    drop_ = false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> records_;
  int status_ = 200;
  bool drop_ = false;
};

// A function-local static is built on first use, its initialization is thread-safe by the language
// rules, and every call shares it.
UploadDesk& desk() {
  static UploadDesk instance;
  return instance;
}

Response error(int status, std::string_view message) {
  return json_response(status, nlohmann::json{{"error", message}}.dump());
}

}  // namespace

bool is_upload_path(const std::string& path) {
  return path.starts_with("/upload/") || path.starts_with("/__upload/");
}

Response handle_upload(const Request& request, const std::string& path) {
  if (path.starts_with("/upload/")) {
    if (request.method != "PUT") return error(405, "method not allowed");
    return desk().receive(request);
  }
  if (path == "/__upload/lever" && request.method == "POST") {
    // Parsed with exceptions off; malformed JSON yields a discarded value, which is not an object
    // and so gets 400.
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object()) return error(400, "body must be a JSON object");
    // Missing keys fall back to the defaults, so {} resets to 200 without dropping; 503 is
    // accepted, while 600 is refused with 400.
    const int status = body.value("status", 200);
    if (status < 200 || status > 599) return error(400, "status must be 200-599");
    desk().set_lever(status, body.value("drop", false));
    return json_response(200, R"({"ok":true})");
  }
  if (path == "/__upload/records") {
    // Dumped with replacement, so record heads that are not valid UTF-8 cannot make the listing
    // throw.
    if (request.method == "GET")
      return json_response(
          200, desk().records().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (request.method == "DELETE") {
      desk().clear();
      return json_response(200, R"({"ok":true})");
    }
  }
  // Other methods on the lever and records paths also end here and get 404 rather than 405.
  return error(404, "not found");
}

}  // namespace tovisk::devservice
