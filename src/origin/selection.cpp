/*
 * Chooses the service addresses from environment overrides or the configured service origin,
 * checks a folder for the built web app, and builds and checks the address of the first page.
 */
#include "origin/selection.h"

#include <cstdlib>

#include "util/config.h"
#include "net/url.h"
#include "util/files.h"
#include "util/text.h"

namespace tovisk::origin {

std::optional<std::string> env_override(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || !text::is_valid_utf8(raw)) {
    return std::nullopt;
  }
  // The trimmed view points into the environment's storage and is copied into the returned string.
  const auto trimmed = text::trim(raw);
  if (trimmed.empty()) {
    return std::nullopt;
  }
  return std::string(trimmed);
}

std::string resolve_web_url() {
  if (auto v = env_override("TOVISK_WEB_URL")) {
    return *std::move(v);
  }
  return config::service_origin();
}

std::string resolve_api_base() {
  if (auto v = env_override("TOVISK_API_URL")) {
    return *std::move(v);
  }
  return config::service_origin() + "/_api";
}

bool has_shipped_web_app(const std::filesystem::path& folder) {
  // A missing or non-UTF-8 index.html counts as no web app, and so does one lacking either marker.
  const auto html = files::read_all(folder / "index.html");
  if (!html || !text::is_valid_utf8(*html)) {
    return false;
  }
  return html->find("/assets/") != std::string::npos &&
         html->find("id=\"root\"") != std::string::npos;
}

std::string first_page_address(std::string_view base_address) {
  return std::string(text::trim_trailing_slashes(base_address)) + "/dashboard";
}

std::expected<void, std::string> check_first_page_address(const std::string& address) {
  const auto parsed = net::parse_url(address);
  if (!parsed) {
    return std::unexpected(parsed.error());
  }
  return {};
}

}  // namespace tovisk::origin
