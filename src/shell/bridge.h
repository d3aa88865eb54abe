// What the `app` webview is given: the desktop bridge script, the init script and the user agent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovisk::shell {

// The script that installs window.__TOVISK_DESKTOP__ once per document.
std::string_view desktop_bridge_script();

// Bridge script, then the gate script (only when the origin server runs), then webOrigin.
std::string compose_init_script(const std::optional<std::string>& gate_script,
                                std::string_view web_url);

// The user agent of the `app` webview, carrying the sign-in listener's port.
std::string app_user_agent(std::uint16_t signin_port);

}  // namespace tovisk::shell
