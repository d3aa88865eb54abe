// The one permission set: which pages may call which commands and framework functions.
#pragma once

#include <string_view>

namespace tovisk::shell {

// Address prefix of the shell's own embedded pages.
inline constexpr std::string_view kEmbeddedOrigin = "tovisk-shell://chrome/";

// True when `name` is a shell command or a function of the framework's table (framework_table.h).
bool is_allowed_name(std::string_view name);

// True when a page at `page_url` may call anything: an embedded page, "http://localhost:3000/*" or
// "http://127.0.0.1:*/*".
bool is_permitted_address(std::string_view page_url);

// The whole check, run natively before any handler.
bool is_call_allowed(std::string_view name, std::string_view window_label,
                     std::string_view webview_label, std::string_view page_url);

}  // namespace tovisk::shell
