// The fatal-error hook: every fatal internal error passes through it once. It prints
// "tovisk panic: <record>" and appends the record to the crash log, and never fails itself.
#pragma once

#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace tovisk::fatal {

// The record: lead-in, "file:line:column", then ":\n<message>" when there is a message.
std::string format_record(const std::source_location& where, std::string_view message);

// The crash-log folder from the environment: $LOCALAPPDATA/Tovisk, else $HOME/.tovisk, else none.
std::optional<std::filesystem::path> crash_log_dir();

// Writes the record to standard error and the crash log. Never throws, never fails.
void report(const std::string& record) noexcept;

// Installs the hook for std::terminate. The platform layer sends its own fatal paths here through
// fail(): no display at start, and the toolkit's log messages that end the process (GLib errors,
// and criticals or warnings when the environment makes them fatal).
void install_hook();

// Reports a fatal error and ends the process with exit code 1.
[[noreturn]] void fail(std::string_view message,
                       const std::source_location& where = std::source_location::current());

}  // namespace tovisk::fatal
