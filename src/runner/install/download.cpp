/*
 * Runs the installer's two HTTP GETs over the streaming client: the manifest body is collected
 * into a string, and an archive is written piece by piece into a private file while a ProgressGate
 * turns byte counts into percentages. Each exchange records why it stopped in a Failure from its
 * head and body handlers, and error_for turns that into an InstallError once net::http_stream
 * returns.
 */
#include "runner/install/download.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <system_error>

#include "net/http_client.h"
#include "util/private_file.h"
#include "util/text.h"

namespace tovisk::runner::install {
namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

const net::Headers kHeaders = {{"User-Agent", "tovisk"}};

// Header names are compared without regard to ASCII case, and the first match wins.
std::optional<std::string_view> header(const net::Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (text::iequals_ascii(key, name)) return value;
  }
  return std::nullopt;
}

// What ended an exchange that did not deliver what was asked: an error status, our own failure
// to store the body, or (neither) the network.
struct Failure {
  int status = 0;
  bool cannot_save = false;
};

// A recorded status of 400 or more takes precedence over a save failure; with neither recorded,
// the failure is put down to the network.
InstallError error_for(const Failure& failure) {
  if (failure.status >= 400) return error_for_status(failure.status);
  if (failure.cannot_save) return InstallError::CannotSave;
  return InstallError::NoConnection;
}

}  // namespace

// 403 and 429 both read as rate limiting, 404 and 410 as a missing package, and any other status,
// such as 500, becomes HttpError.
InstallError error_for_status(int status) {
  switch (status) {
    case 403:
    case 429:
      return InstallError::RateLimited;
    case 404:
    case 410:
      return InstallError::PackageMissing;
    default:
      return InstallError::HttpError;
  }
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  // A lone "+" and the empty string are refused here; "-5" and " 5" fail the digit test below.
  if (value.empty()) return std::nullopt;
  std::uint64_t length = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Rejects before overflowing: with length at 1844674407370955161, digit 6 is refused because
    // (max - 6) / 10 is 1844674407370955160, while digit 5 is accepted and gives exactly the
    // maximum.
    if (length > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    length = length * 10 + digit;
  }
  return length;
}

std::optional<int> ProgressGate::after(std::uint64_t received) {
  if (!length_ || *length_ == 0) return std::nullopt;
  const std::uint64_t length = *length_;
  int p = 99;
  if (received < length) {
    // floor(100 * received / length), below 100 since received < length; lengths too large for
    // the exact product are beyond any real archive and go through long double.
    std::uint64_t percent = 0;
    if (received <= std::numeric_limits<std::uint64_t>::max() / 100) {
      percent = received * 100 / length;
    } else {
      percent = static_cast<std::uint64_t>(static_cast<long double>(received) * 100 /
                                           static_cast<long double>(length));
    }
    p = static_cast<int>(std::min<std::uint64_t>(99, percent));
  }
  // With length 1000, 20 bytes give p 2, which is posted; 30 bytes give 3, below 2 + 2, so nothing
  // is posted; a complete download gives 99, after which nothing more is posted.
  if (p < last_ + 2) return std::nullopt;
  last_ = p;
  return p;
}

std::expected<std::string, InstallError> fetch_manifest(const std::string& url) {
  net::HttpRequest request;
  request.url = url;
  request.headers = kHeaders;
  request.redirects = net::Redirects::Follow;
  request.limits.connect = kManifestConnectLimit;
  request.limits.read = kManifestReadLimit;

  Failure failure;
  std::string body;
  net::HttpHandlers handlers;
  handlers.on_head = [&failure](const net::HttpResponseHead& head) {
    if (head.status < 400) return true;
    failure.status = head.status;
    return false;
  };
  handlers.on_body = [&body](std::string_view chunk) {
    body.append(chunk);
    return true;
  };
  const auto head = net::http_stream(request, handlers);
  // A recorded error status makes the call fail whatever the stream returned.
  if (!head || failure.status != 0) return std::unexpected(error_for(failure));
  return body;
}

std::expected<void, InstallError> download_archive(const std::string& url,
                                                   const std::filesystem::path& file,
                                                   const std::function<void(int)>& on_progress) {
  net::HttpRequest request;
  request.url = url;
  request.headers = kHeaders;
  request.redirects = net::Redirects::Follow;
  request.limits.overall = kDownloadLimit;

  Failure failure;
  std::unique_ptr<std::FILE, FileCloser> out;
  // Progress stays silent until a head brings a Content-Length that parses.
  ProgressGate gate(std::nullopt);
  std::uint64_t received = 0;

  net::HttpHandlers handlers;
  handlers.on_head = [&](const net::HttpResponseHead& head) {
    if (head.status >= 400) {
      failure.status = head.status;
      return false;
    }
    if (const auto value = header(head.headers, "Content-Length")) {
      gate = ProgressGate(parse_content_length(*value));
    }
    // The archive lies in the user's data folder, which is theirs alone, and so is the archive.
    (void)files::create_private_folders(file.parent_path());
    const int fd = files::open_private_file(file);
    out.reset(fd >= 0 ? ::fdopen(fd, "wb") : nullptr);
    // When fdopen fails, the descriptor is still open and nothing else owns it, so it is closed by
    // hand.
    if (fd >= 0 && !out) ::close(fd);
    if (!out) {
      failure.cannot_save = true;
      return false;
    }
    // Pieces are at most kWriteChunk bytes and go straight to the file.
    std::setvbuf(out.get(), nullptr, _IONBF, 0);
    return true;
  };
  handlers.on_body = [&](std::string_view chunk) {
    while (!chunk.empty()) {
      const std::size_t n = std::min(chunk.size(), kWriteChunk);
      if (std::fwrite(chunk.data(), 1, n, out.get()) != n) {
        failure.cannot_save = true;
        return false;
      }
      chunk.remove_prefix(n);
      received += n;
      // Progress is checked after each written piece, so one large chunk can post several
      // percentages.
      if (const auto p = gate.after(received); p && on_progress) on_progress(*p);
    }
    return true;
  };

  const auto head = net::http_stream(request, handlers);
  if (!head || failure.status != 0 || failure.cannot_save) return std::unexpected(error_for(failure));
  // The client announces every final head, body or not, so the file exists here.
  if (!out) return std::unexpected(InstallError::CannotSave);
  // release() hands the stream to fclose so the deleter does not close it a second time; a failed
  // close also counts as a save failure.
  if (std::fclose(out.release()) != 0) return std::unexpected(InstallError::CannotSave);
  return {};
}

}  // namespace tovisk::runner::install
