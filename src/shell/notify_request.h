// What a system notification shows and where it leads, built from either of the two ways a page
// asks for one: the `notify_os` command and the "tovisk://notify" address. The two normalise
// differently on purpose: the command trusts its caller's text, while the address comes through a
// URL and is trimmed and shortened.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovisk::shell {

inline constexpr std::string_view kDefaultNotifyTitle = "Tovisk";
inline constexpr std::string_view kDefaultNotifyBody = "Your answer is ready.";
// The only kind that makes an ordinary notification; every other kind is a reply notification.
inline constexpr std::string_view kOauthNotifyKind = "oauth";
inline constexpr std::size_t kMaxNotifyTitleChars = 80;
inline constexpr std::size_t kMaxNotifyBodyChars = 180;

struct NotifyRequest {
  std::string title;
  std::string body;
  bool reply = true;                 // a reply notification turns the reply indicator on
  std::optional<std::string> route;  // the in-app route opened on activation
  bool force = false;

  friend bool operator==(const NotifyRequest&, const NotifyRequest&) = default;
};

// The `notify_os` command's arguments. A blank title or body is replaced by the default; any
// other text is kept exactly as sent, spaces included. `kind` must be exactly "oauth" for an
// ordinary notification. A path that is not a route gives a notification without a target. An
// absent or null `force` is false.
NotifyRequest normalize_notify_command(std::string_view title, std::string_view body,
                                       std::optional<std::string_view> kind,
                                       std::optional<std::string_view> path,
                                       std::optional<bool> force);

// The notification a "tovisk://notify" address asks for, read from its query only (the caller
// has already matched scheme and host). Each parameter is its first occurrence, form-decoded; a
// missing one counts as empty. Title and body are trimmed, then cut to 80 and 180 characters,
// and fall back to the defaults when empty. `force` is on only for the value "1". An address the
// URL parser refuses (a stray "%" in the query, for one) has no readable parameters and so gives
// the default notification; escapes that decode to bytes that are not UTF-8 show as U+FFFD.
NotifyRequest notify_from_address(std::string_view url);

}  // namespace tovisk::shell
