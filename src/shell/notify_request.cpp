/*
 * Builds NotifyRequest values from a page's command and from a notify address. Both apply the same
 * defaults and the same "oauth" kind rule, but only the address form trims and shortens text, and
 * it reads every field as text.
 */
#include "shell/notify_request.h"

#include "net/url.h"
#include "shell/routes.h"
#include "util/text.h"

namespace tovisk::shell {
namespace {

std::string text_or_default(std::string_view text, std::string_view fallback) {
  // Trimming only decides blankness; non-blank text is returned untrimmed, so "  hi " stays "  hi
  // ".
  return std::string(text::trim(text).empty() ? fallback : text);
}

}  // namespace

NotifyRequest normalize_notify_command(std::string_view title, std::string_view body,
                                       std::optional<std::string_view> kind,
                                       std::optional<std::string_view> path,
                                       std::optional<bool> force) {
  NotifyRequest out;
  out.title = text_or_default(title, kDefaultNotifyTitle);
  out.body = text_or_default(body, kDefaultNotifyBody);
  // An absent kind compares unequal to "oauth", so it gives a reply notification.
  out.reply = kind != kOauthNotifyKind;
  // An absent path gives no route without consulting route_for.
  out.route = path ? route_for(*path) : std::nullopt;
  out.force = force.value_or(false);
  return out;
}

NotifyRequest notify_from_address(std::string_view url) {
  const auto parsed = net::parse_url(url);
  // The address is parsed once; if that failed, every parameter reads as empty.
  const auto param = [&](std::string_view name) -> std::string {
    if (!parsed) {
      return {};
    }
    return net::first_query_param(*parsed, name).value_or(std::string());
  };

  NotifyRequest out;
  // The parameter values are valid UTF-8 (the query reader replaces bad bytes), which the
  // character cut relies on.
  const std::string title = param("title");
  const std::string body = param("body");
  // Trimming before the cut keeps leading spaces from using up the 80- or 180-character budget.
  const auto short_title = text::first_chars(text::trim(title), kMaxNotifyTitleChars);
  const auto short_body = text::first_chars(text::trim(body), kMaxNotifyBodyChars);
  out.title = std::string(short_title.empty() ? kDefaultNotifyTitle : short_title);
  out.body = std::string(short_body.empty() ? kDefaultNotifyBody : short_body);
  // A missing kind reads as "" and so gives a reply notification.
  out.reply = param("kind") != kOauthNotifyKind;
  // Unlike the command, route_for is always consulted, with "" for a missing path.
  out.route = route_for(param("path"));
  // Only the exact text "1" forces; "true" or "yes" do not.
  out.force = param("force") == "1";
  return out;
}

}  // namespace tovisk::shell
