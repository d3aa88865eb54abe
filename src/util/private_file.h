// Replacing a file that holds a credential (session cookies, the runner token): written to an
// owner-only temporary file in the same folder, flushed, then renamed over the old one, so no one
// else can read it and a crash never leaves a half-written file. Kept free of <expected> so the
// fuzz builds can compile it too.
#pragma once

#include <filesystem>
#include <string_view>

namespace tovisk::files {

// False on any failure; the old file, if any, is then left as it was.
bool replace_privately(const std::filesystem::path& file, std::string_view bytes);

}  // namespace tovisk::files
