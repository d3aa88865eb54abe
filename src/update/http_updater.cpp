#include "update/http_updater.h"

#include <chrono>

#include "net/http_client.h"
#include "net/http_text.h"
#include "update/portable_install.h"

namespace tovisk::update {
namespace {

using namespace std::chrono_literals;

constexpr net::HttpLimits kManifestLimits{.connect = 10s, .read = 20s, .overall = 30s};

std::string fetch_failure(std::string_view what, const net::HttpError& error) {
  std::string text(what);
  text += " request failed: ";
  text += net::describe(error.kind);
  if (!error.detail.empty()) text += " (" + error.detail + ")";
  return text;
}

struct CappedAnswer {
  net::HttpResponseHead head;
  std::string body;
};

// One exchange whose body is held in memory, at most `cap` bytes of it. An answer whose
// Content-Length is over the cap is refused on its head; one that sends more than the cap (a
// server that never stops, say) is cut off by the body handler's refusal, so libcurl ends the
// transfer there and nothing past the cap is read.
std::expected<CappedAnswer, std::string> fetch_capped(const net::HttpRequest& request,
                                                      std::size_t cap, std::string_view what) {
  CappedAnswer answer;
  bool too_large = false;
  net::HttpHandlers handlers;
  handlers.on_head = [&too_large, cap](const net::HttpResponseHead& head) {
    const std::string* length = net::find_header(head.headers, "Content-Length");
    const auto announced = length ? net::parse_length(*length) : std::nullopt;
    too_large = announced && *announced > cap;
    return !too_large;
  };
  handlers.on_body = [&answer, &too_large, cap](std::string_view chunk) {
    if (chunk.size() > cap - answer.body.size()) {
      too_large = true;
      return false;
    }
    answer.body.append(chunk);
    return true;
  };
  auto head = net::http_stream(request, handlers);
  if (too_large) {
    return std::unexpected(std::string(what) + " is larger than " + std::to_string(cap >> 20) +
                           " MiB");
  }
  if (!head) return std::unexpected(fetch_failure(what, head.error()));
  answer.head = std::move(*head);
  return answer;
}

}  // namespace

HttpUpdater::HttpUpdater(HttpUpdaterSettings settings)
    : settings_(std::move(settings)),
      key_(settings_.public_key ? parse_public_key(*settings_.public_key)
                                : std::unexpected(std::string("no update public key is built in"))) {}

std::expected<std::optional<Release>, std::string> HttpUpdater::check() {
  net::HttpRequest request;
  request.url = settings_.manifest_url;
  request.headers = {{"Accept", "application/json"}};
  request.redirects = net::Redirects::Follow;
  request.limits = kManifestLimits;
  auto answer = fetch_capped(request, kMaxManifestBytes, "manifest");
  if (!answer) return std::unexpected(std::move(answer.error()));
  return read_manifest(answer->head.status, answer->body, settings_.running_version,
                       settings_.platform_keys);
}

std::expected<std::string, std::string> HttpUpdater::download(const Release& release) {
  if (!key_) return std::unexpected(key_.error());
  net::HttpRequest request;
  request.url = release.url;
  request.redirects = net::Redirects::Follow;
  request.limits = settings_.package_limits;
  auto answer = fetch_capped(request, settings_.max_package_bytes, "package");
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (answer->head.status < 200 || answer->head.status > 299) {
    return std::unexpected("package answered with status " + std::to_string(answer->head.status));
  }
  const std::string refused = "package " + release.version + " refused: ";
  const auto comment = verify_signature(answer->body, release.signature, *key_);
  if (!comment) return std::unexpected(refused + comment.error());
  // The signature holds for this archive, but the manifest that offers it is not signed: only
  // the signed comment says which release the archive is, so an older one (with its known
  // faults) offered as the newest is refused here.
  if (auto vouched = check_signed_release(*comment, release); !vouched) {
    return std::unexpected(refused + vouched.error());
  }
  return std::move(answer->body);
}

std::expected<void, std::string> HttpUpdater::install(const HeldUpdate& update) {
  return install_portable(update.package, settings_.install_folder);
}

}  // namespace tovisk::update
