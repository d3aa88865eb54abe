#include "auth/signin_gate.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <utility>

#include "net/url.h"
#include "util/files.h"
#include "util/log.h"
#include "util/private_file.h"

namespace tovisk::auth {
namespace {

// The key of the echo file: the origins of the services seen echoing `state`.
constexpr std::string_view kEchoedBy = "state_echoed_by";

// 32 lower-case hexadecimal digits from the kernel's random source, or nothing when it fails.
std::optional<std::string> random_state() {
  std::array<unsigned char, SigninGate::kStateBytes> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string state;
  state.reserve(2 * bytes.size());
  for (const unsigned char byte : bytes) {
    state.push_back(kDigits[byte >> 4]);
    state.push_back(kDigits[byte & 0xf]);
  }
  return state;
}

// Compares without stopping at the first difference, so the time an answer takes says nothing
// of how much of a guess was right.
bool same_state(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

// The origins the echo file lists; none when it is missing or unreadable.
nlohmann::json read_echoes(const std::filesystem::path& file) {
  const auto text = files::read_all(file, files::Accept::RegularFile);
  if (!text) return nlohmann::json::object();
  nlohmann::json json = nlohmann::json::parse(*text, nullptr, false);
  if (!json.is_object()) return nlohmann::json::object();
  return json;
}

bool lists(const nlohmann::json& json, const std::string& service) {
  const auto it = json.find(kEchoedBy);
  if (it == json.end() || !it->is_array()) return false;
  return std::ranges::any_of(*it, [&service](const nlohmann::json& entry) {
    return entry.is_string() && entry.get<std::string>() == service;
  });
}

void save_echo(const std::filesystem::path& file, const std::string& service) {
  nlohmann::json json = read_echoes(file);
  if (lists(json, service)) return;
  auto& list = json[std::string(kEchoedBy)];
  if (!list.is_array()) list = nlohmann::json::array();
  list.push_back(service);
  if (!files::replace_privately(file, json.dump() + "\n")) {
    log_line("sign-in", "cannot write " + file.string());
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The name of one query parameter ("name=value" or "name"), form-decoded as services read it.
std::string parameter_name(std::string_view part) {
  const std::string_view name = part.substr(0, part.find('='));
  std::string decoded;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '+') {
      decoded.push_back(' ');
    } else if (name[i] == '%' && i + 2 < name.size() && hex_value(name[i + 1]) >= 0 &&
               hex_value(name[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(hex_value(name[i + 1]) * 16 + hex_value(name[i + 2])));
      i += 2;
    } else {
      decoded.push_back(name[i]);
    }
  }
  return decoded;
}

}  // namespace

std::optional<std::string> state_of(std::string_view url) {
  const auto parsed = net::parse_url(url);
  if (!parsed) return std::nullopt;
  return net::first_query_param(*parsed, "state");
}

std::string with_state(std::string_view url, std::string_view state) {
  const std::size_t hash = url.find('#');
  const std::string_view fragment = hash == std::string_view::npos ? "" : url.substr(hash);
  std::string_view rest = url.substr(0, hash);
  const std::size_t question = rest.find('?');
  std::string out(rest.substr(0, question));
  std::string query;
  if (question != std::string_view::npos) {
    std::string_view parts = rest.substr(question + 1);
    while (!parts.empty()) {
      const std::size_t amp = parts.find('&');
      const std::string_view part = parts.substr(0, amp);
      parts = amp == std::string_view::npos ? "" : parts.substr(amp + 1);
      if (part.empty() || parameter_name(part) == "state") continue;
      query.append(part).push_back('&');
    }
  }
  query.append("state=").append(state);
  out.append("?").append(query).append(fragment);
  return out;
}

std::string service_origin(std::string_view service_url) {
  const auto url = net::parse_url(service_url);
  if (!url || url->host.empty()) return {};
  std::string origin = url->scheme + "://" + url->host;
  if (url->port) origin += ":" + std::to_string(*url->port);
  return origin;
}

void SigninGate::remember_echoes(std::filesystem::path file, std::string_view service_url) {
  std::string service = service_origin(service_url);
  const bool echoed = !service.empty() && lists(read_echoes(file), service);
  std::lock_guard lock(mutex_);
  echo_file_ = std::move(file);
  service_ = std::move(service);
  echoed_ = echoed_ || echoed;
}

std::optional<std::string> SigninGate::started() {
  std::optional<std::string> state = random_state();
  if (!state) log_line("sign-in", "no random state: the sign-in address goes without one");
  std::lock_guard lock(mutex_);
  const auto now = clock_.now();
  forget_lapsed(now);
  started_ = now;
  if (state) {
    states_.push_back(Issued{.state = *state, .at = now});
    while (states_.size() > kMostStates) states_.pop_front();
  }
  return state;
}

void SigninGate::forget_lapsed(Clock::time_point now) {
  while (!states_.empty() && now - states_.front().at > kPendingFor) states_.pop_front();
  if (started_ && now - *started_ > kPendingFor) started_.reset();
}

SigninGate::Verdict SigninGate::judge(const std::optional<std::string>& state, bool speculative) {
  std::filesystem::path learned_file;
  std::string learned_service;
  {
    std::lock_guard lock(mutex_);
    forget_lapsed(clock_.now());
    // A prefetch or prerender is no sign-in the user sees through, whatever it carries; it uses
    // up nothing, so the browser's own navigation that may follow still counts.
    if (speculative) return Verdict::Refuse;
    if (!state) {
      // The rule for services that do not echo `state`. Once this one has been seen to echo it,
      // a callback without one cannot be the answer to this shell's sign-in: the user decides,
      // and the sign-in stays pending for the answer that carries its state.
      if (started_ && !echoed_) {
        started_.reset();  // the states stay good: the answer that carries one is still ours
        return Verdict::Claim;
      }
      return Verdict::Ask;
    }
    const bool issued = std::ranges::any_of(
        states_, [&state](const Issued& issued) { return same_state(issued.state, *state); });
    if (!issued) return Verdict::Refuse;
    // The sign-in is over: none of its states lets another token through.
    states_.clear();
    started_.reset();
    if (!echoed_) {
      echoed_ = true;
      learned_file = echo_file_;
      learned_service = service_;
    }
  }
  if (!learned_file.empty() && !learned_service.empty()) save_echo(learned_file, learned_service);
  return Verdict::Claim;
}

bool SigninGate::state_echoed() {
  std::lock_guard lock(mutex_);
  return echoed_;
}

}  // namespace tovisk::auth
