// The engineer's names on this platform: the manifest's platform key, the two program file names,
// and the fallback release archives. Everything platform-specific about the engineer lives here.
#pragma once

#include <array>
#include <string_view>

namespace tovisk::runner::install {

struct EngineerPlatform {
  std::string_view manifest_key;     // the entry of the manifest's `platforms` read here
  std::string_view adapter_program;  // its presence marks a version as installed
  std::string_view agent_program;
  // Paths on the release host, downloaded in this order when the manifest names no archive.
  std::array<std::string_view, 2> fallback_paths;
  bool set_execute_bit;  // unpacked and copied files must be made executable
};

inline constexpr EngineerPlatform kWindowsEngineer{
    .manifest_key = "windows-x64",
    .adapter_program = "codex-acp.exe",
    .agent_program = "codex.exe",
    .fallback_paths = {"/openai/codex/releases/download/rust-v0.160.0/"
                       "codex-x86_64-pc-windows-msvc.exe.zip",
                       "/agentclientprotocol/codex-acp/releases/download/v0.0.38/"
                       "codex-acp-x64-windows.zip"},
    .set_execute_bit = false,
};

inline constexpr EngineerPlatform kLinuxEngineer{
    .manifest_key = "linux-x64",
    .adapter_program = "codex-acp",
    .agent_program = "codex",
    .fallback_paths = {"/openai/codex/releases/download/rust-v0.160.0/"
                       "codex-x86_64-unknown-linux-musl.zip",
                       "/agentclientprotocol/codex-acp/releases/download/v0.0.38/"
                       "codex-acp-x64-linux.zip"},
    .set_execute_bit = true,
};

// The platform this shell is built for.
inline constexpr const EngineerPlatform& kEngineer = kLinuxEngineer;

}  // namespace tovisk::runner::install
