// Replacing a file that holds a credential (session cookies, the runner token): written to an
// owner-only temporary file in the same folder, flushed, then renamed over the old one, so no one
// else can read it and a crash never leaves a half-written file. Kept free of <expected> so the
// fuzz builds can compile it too.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace tovisk::files {

// False on any failure; the old file, if any, is then left as it was.
bool replace_privately(const std::filesystem::path& file, std::string_view bytes);

// A process killed in the middle of replace_privately leaves its temporary copy behind, named
// ".<name>.XXXXXX" beside the file: a full copy of the credential that nothing would ever remove.
// This removes those copies of `file` (regular files only, symbolic links are left alone) and
// returns how many went. It is called at start, before anything writes the file again.
std::size_t remove_stale_copies(const std::filesystem::path& file);

}  // namespace tovisk::files
