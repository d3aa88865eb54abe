// The owner-only files and folders of the shell's data. Replacing a file that holds a credential
// (session cookies, the runner token): written to an owner-only temporary file in the same folder,
// flushed, then renamed over the old one, so no one else can read it and a crash never leaves a
// half-written file. Kept free of <expected> so the fuzz builds can compile it too.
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

// Opens `file` for writing from its start: created owner-only (0600) when absent, emptied when
// present. A symbolic link is refused, never followed. A close-on-exec descriptor, or -1.
int open_private_file(const std::filesystem::path& file);

// Creates `folder` and whichever of its parents are missing, each new one owner-only (0700), so a
// folder the shell makes is closed to others whatever the umask; folders that exist are left as
// they are. True when `folder` is a directory afterwards.
bool create_private_folders(const std::filesystem::path& folder);

// create_private_folders, then takes group's and others' access away from `folder` itself, for a
// folder an older version made open to others; the owner's own bits are kept, so a folder the user
// made read-only stays so. True when `folder` is a directory that only its owner can use.
bool make_private_folder(const std::filesystem::path& folder);

}  // namespace tovisk::files
