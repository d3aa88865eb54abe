#include "util/fatal.h"

#include <cstdlib>
#include <exception>

#include "util/files.h"
#include "util/log.h"
#include "util/private_file.h"

namespace tovisk::fatal {
namespace {

constexpr std::string_view kLeadIn = "fatal internal error at ";

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

[[noreturn]] void on_terminate() noexcept {
  std::string message = "terminate called";
  try {
    if (const auto ex = std::current_exception()) {
      std::rethrow_exception(ex);
    }
  } catch (const std::exception& e) {
    message = std::string("uncaught exception: ") + e.what();
  } catch (...) {
    message = "uncaught exception of unknown type";
  }
  report(format_record(std::source_location::current(), message));
  std::_Exit(1);
}

}  // namespace

std::string format_record(const std::source_location& where, std::string_view message) {
  std::string record(kLeadIn);
  record += where.file_name();
  record += ':' + std::to_string(where.line()) + ':' + std::to_string(where.column());
  if (!message.empty()) {
    record += ":\n";
    record += message;
  }
  return record;
}

std::optional<std::filesystem::path> crash_log_dir() {
  if (const char* local = env("LOCALAPPDATA")) {
    return std::filesystem::path(local) / "Tovisk";
  }
  if (const char* home = env("HOME")) {
    return std::filesystem::path(home) / ".tovisk";
  }
  return std::nullopt;
}

void report(const std::string& record) noexcept {
  try {
    log_line("panic", record);
    const auto dir = crash_log_dir();
    if (!dir) {
      return;
    }
    // The record may quote what the user was doing: the folder and the log are the owner's alone,
    // also when an older version made them open to others. A failure to make the folder shows up
    // as the open failing.
    (void)files::make_private_folder(*dir);
    (void)files::append_private(*dir / "crash.log", record + "\n");
  } catch (...) {
    // The hook must never fail; an allocation failure here leaves only what was written.
  }
}

void install_hook() { std::set_terminate(on_terminate); }

void fail(std::string_view message, const std::source_location& where) {
  report(format_record(where, message));
  // Nothing else runs after a fatal error: no exit handlers that could touch a half-built state.
  std::_Exit(1);
}

}  // namespace tovisk::fatal
