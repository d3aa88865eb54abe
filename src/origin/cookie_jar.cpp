#include "origin/cookie_jar.h"

#include "util/files.h"
#include "util/private_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "util/text.h"

namespace tovisk::origin {
namespace {

// Bytes that would end a header line or that no HTTP stack accepts in one.
bool sendable_in_header(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Removes the entry of that name (the others keep their order) and appends the new one unless
// it is a deletion; so a name is held at most once, at the place of its latest value.
void put(std::vector<CookieEntry>& entries, std::string name, std::string value, bool deletion) {
  std::erase_if(entries, [&name](const CookieEntry& entry) { return entry.first == name; });
  if (!deletion) {
    entries.emplace_back(std::move(name), std::move(value));
  }
}

}  // namespace

std::optional<SetCookie> parse_set_cookie(std::string_view header_value) {
  if (!text::is_valid_utf8(header_value)) {
    return std::nullopt;
  }
  const std::string_view pair = text::trim(header_value.substr(0, header_value.find(';')));
  const std::size_t equals = pair.find('=');
  if (equals == std::string_view::npos) {
    return std::nullopt;
  }
  SetCookie cookie;
  cookie.name = std::string(text::trim(pair.substr(0, equals)));
  cookie.value = std::string(text::trim(pair.substr(equals + 1)));
  if (cookie.name.empty()) {
    return std::nullopt;
  }
  cookie.deletion = cookie.value.empty() ||
                    text::ascii_lower(header_value).find("max-age=0") != std::string::npos;
  return cookie;
}

std::string serialize_cookie_file(const std::vector<CookieEntry>& entries) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& [name, value] : entries) {
    array.push_back(nlohmann::json::array({name, value}));
  }
  return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::vector<CookieEntry>> parse_cookie_file(std::string_view text) {
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!document.is_array()) {
    return std::nullopt;  // also a parse failure, which yields a discarded value
  }
  std::vector<CookieEntry> entries;
  for (const nlohmann::json& element : document) {
    if (!element.is_array() || element.size() != 2 || !element[0].is_string() ||
        !element[1].is_string()) {
      return std::nullopt;
    }
    put(entries, element[0].get<std::string>(), element[1].get<std::string>(), false);
  }
  return entries;
}

bool write_cookie_file(const std::filesystem::path& file, std::string_view text) {
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
  (void)files::create_private_folders(folder);  // a failure shows up as the write failing
  // The session cookies are the user's credentials: owner-only, replaced in one step.
  return files::replace_privately(file, text);
}

CookieJar::CookieJar(std::filesystem::path file) : file_(std::move(file)) {}

CookieJar::CookieJar(std::filesystem::path file, std::vector<CookieEntry> entries)
    : file_(std::move(file)), entries_(std::move(entries)) {}

std::shared_ptr<CookieJar> CookieJar::load(std::filesystem::path file) {
  std::vector<CookieEntry> entries;
  if (const auto text = files::read_all(file)) {
    if (auto parsed = parse_cookie_file(*text)) {
      entries = std::move(*parsed);
    }
  }
  return std::make_shared<CookieJar>(std::move(file), std::move(entries));
}

std::string CookieJar::cookie_header() const {
  const std::lock_guard lock(mutex_);
  std::string header;
  for (const auto& [name, value] : entries_) {
    // A value the service could never have sent (only a hand-edited file holds one) would make
    // every forwarded request unsendable; it is left out instead.
    if (value.empty() || !sendable_in_header(name) || !sendable_in_header(value)) {
      continue;
    }
    if (!header.empty()) {
      header += "; ";
    }
    header += name;
    header += '=';
    header += value;
  }
  return header;
}

void CookieJar::store_set_cookies(const net::Headers& answer_headers) {
  for (const auto& [name, value] : answer_headers) {
    if (!text::iequals_ascii(name, "set-cookie")) {
      continue;
    }
    auto cookie = parse_set_cookie(value);
    if (!cookie) {
      continue;
    }
    const std::lock_guard lock(mutex_);
    apply_locked(*cookie);
    save_locked();
  }
}

std::vector<CookieEntry> CookieJar::entries() const {
  const std::lock_guard lock(mutex_);
  return entries_;
}

void CookieJar::apply_locked(const SetCookie& cookie) {
  put(entries_, cookie.name, cookie.value, cookie.deletion);
}

void CookieJar::save_locked() const {
  // A failed save is not reported anywhere: the page must not notice, and the jar in memory
  // already holds the change for the rest of the run.
  (void)write_cookie_file(file_, serialize_cookie_file(entries_));
}

}  // namespace tovisk::origin
