// Addresses that start browser sign-in, and the loopback hosts the window never leaves for.
#pragma once

#include <string_view>

namespace tovisk::shell {

// True when the path, with trailing "/" characters removed, ends with "/auth/desktop-google" or
// "/auth/desktop-oauth". Such a navigation is handed to the default browser, because the identity
// providers refuse to sign in inside an embedded webview.
bool is_signin_path(std::string_view path);

// True when the host names this computer's loopback interface: "localhost", "127.0.0.1" or
// "::1" (bracketed or not). Other spellings that browsers read as the same address ("LOCALHOST",
// "127.1", "0x7f.0.0.1", "[0:0:0:0:0:0:0:1]", a trailing ".") count too, so the spelling of a
// link cannot decide whether it escapes to the browser.
bool is_loopback_host(std::string_view host);

}  // namespace tovisk::shell
