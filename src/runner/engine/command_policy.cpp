#include "runner/engine/command_policy.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "util/text.h"

namespace tovisk::runner::engine {
namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::ranges::any_of(parts, [&](std::string_view part) { return text.contains(part); });
}

bool has_word(const std::vector<std::string_view>& words,
              std::initializer_list<std::string_view> wanted) {
  return std::ranges::any_of(words, [&](std::string_view word) {
    return std::ranges::find(wanted, word) != wanted.end();
  });
}

}  // namespace

std::expected<void, std::string_view> check_command(std::string_view command_line) {
  const std::string text = text::ascii_lower(text::trim(command_line));
  const std::string_view t = text;

  // "sudo " can only start a text longer than four characters; a four-character text is caught
  // only when it is "sudo" itself.
  if (t.starts_with("sudo ") || t == "sudo" || contains_any(t, {"gsudo", "runas "})) {
    return std::unexpected(kNeedsAdministrator);
  }
  if (contains_any(t, {"diskpart", "mkfs"})) {
    return std::unexpected(kChangesDisk);
  }
  const std::vector<std::string_view> words = text::split_words(t);
  if (has_word(words, {"format"})) {
    return std::unexpected(kChangesDisk);
  }
  if (t.contains("dd if=")) {
    return std::unexpected(kWritesDiskImage);
  }
  if (contains_any(t, {"reg add", "reg delete"})) {
    return std::unexpected(kEditsRegistry);
  }
  if (has_word(words, {"ssh", "scp"})) {
    return std::unexpected(kOpensRemoteShell);
  }
  if (contains_any(t, {"git push", "git remote"})) {
    return std::unexpected(kPublishesWithGit);
  }
  if (t.contains("rm ") && t.contains("rf") && contains_any(t, {" /", " ~", "~/"})) {
    return std::unexpected(kDeletesOutsideProject);
  }
  if (has_word(words, {"reboot", "shutdown"})) {
    return std::unexpected(kTurnsComputerOff);
  }
  return {};
}

}  // namespace tovisk::runner::engine
