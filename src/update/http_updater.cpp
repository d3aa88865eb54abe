#include "update/http_updater.h"

#include <chrono>

#include "net/http_client.h"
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
  auto answer = net::http_fetch(request);
  if (!answer) return std::unexpected(fetch_failure("manifest", answer.error()));
  return read_manifest(answer->head.status, answer->body, settings_.running_version,
                       settings_.platform_keys);
}

std::expected<std::string, std::string> HttpUpdater::download(const Release& release) {
  if (!key_) return std::unexpected(key_.error());
  net::HttpRequest request;
  request.url = release.url;
  request.redirects = net::Redirects::Follow;
  request.limits = settings_.package_limits;
  std::string package;
  bool too_large = false;
  net::HttpHandlers handlers;
  handlers.on_body = [&package, &too_large](std::string_view chunk) {
    if (package.size() + chunk.size() > kMaxPackageBytes) {
      too_large = true;
      return false;
    }
    package.append(chunk);
    return true;
  };
  auto head = net::http_stream(request, handlers);
  if (too_large) return std::unexpected("package is larger than the limit");
  if (!head) return std::unexpected(fetch_failure("package", head.error()));
  if (head->status < 200 || head->status > 299) {
    return std::unexpected("package answered with status " + std::to_string(head->status));
  }
  if (auto verified = verify_signature(package, release.signature, *key_); !verified) {
    return std::unexpected("package " + release.version + " refused: " + verified.error());
  }
  return package;
}

std::expected<void, std::string> HttpUpdater::install(const HeldUpdate& update) {
  return install_portable(update.package, settings_.install_folder);
}

}  // namespace tovisk::update
