/*
 * Wraps libarchive reading behind Reader: open_zip or open_tar_gz set up a handle, next() walks
 * the headers, and read_block or copy_data_to drain the current entry's data. The deleter frees
 * the handle on every path, a failed open included. entry_destination is separate and purely
 * lexical: it never touches the disk.
 */
#include "util/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <string>

namespace tovisk::archive {
namespace {

namespace fs = std::filesystem;

// Block size libarchive uses when reading the ZIP file from disk.
constexpr std::size_t kFileBlock = 65536;

}  // namespace

std::optional<EntryDestination> entry_destination(std::string_view name, const fs::path& folder) {
  // Any run of two dots is refused, even inside a name such as "a..b", so no later step has to
  // reason about parent references.
  if (name.empty() || name.find("..") != std::string_view::npos) return std::nullopt;
  std::string relative(name);
  for (char& c : relative) {
    if (c == '\\') c = '/';
  }
  // Safe because the name was checked non-empty; the test runs after backslashes became slashes,
  // so a name ending in a backslash counts as a folder too.
  const bool is_folder = relative.back() == '/';
  if (relative.front() == '/') return std::nullopt;

  const fs::path base = folder.lexically_normal();
  const fs::path joined = (folder / relative).lexically_normal();
  const fs::path inside = joined.lexically_relative(base);
  // Example: folder /srv/x and name a/b.txt join to /srv/x/a/b.txt, so inside is a/b.txt and the
  // entry is kept; a result starting with .. would lie outside.
  if (inside.empty() || *inside.begin() == "..") return std::nullopt;
  // A name such as "./" resolves to the folder itself, which is accepted only as a folder entry.
  if (inside == "." && !is_folder) return std::nullopt;
  return EntryDestination{.path = joined, .folder = is_folder};
}

void Reader::Free::operator()(struct ::archive* reader) const { archive_read_free(reader); }

std::optional<Reader> Reader::open_zip(const fs::path& file) {
  Reader reader(archive_read_new());
  if (!reader.reader_) return std::nullopt;
  archive_read_support_format_zip_seekable(reader.reader_.get());
  if (archive_read_open_filename(reader.reader_.get(), file.c_str(), kFileBlock) != ARCHIVE_OK) {
    return std::nullopt;
  }
  return reader;
}

std::optional<Reader> Reader::open_tar_gz(std::string_view bytes) {
  Reader reader(archive_read_new());
  if (!reader.reader_) return std::nullopt;
  archive_read_support_filter_gzip(reader.reader_.get());
  archive_read_support_format_tar(reader.reader_.get());
  if (archive_read_open_memory(reader.reader_.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return std::nullopt;
  }
  return reader;
}

std::expected<std::optional<Entry>, Damaged> Reader::next() {
  archive_entry* entry = nullptr;
  const int r = archive_read_next_header(reader_.get(), &entry);
  if (r == ARCHIVE_EOF) return std::nullopt;
  // ARCHIVE_WARN still yields the entry, flagged through warned; any other code counts as damage.
  if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return std::unexpected(Damaged{});
  const char* name = archive_entry_pathname(entry);
  const auto type = archive_entry_filetype(entry);
  // A tar hard link can carry the regular-file type, so a link target in either form makes the
  // entry Other whatever its type.
  const bool plain =
      archive_entry_hardlink(entry) == nullptr && archive_entry_symlink(entry) == nullptr;
  Entry out{.name = name != nullptr ? name : "",
            .type = !plain             ? EntryType::Other
                    : type == AE_IFREG ? EntryType::File
                    : type == AE_IFDIR ? EntryType::Folder
                                       : EntryType::Other,
            .permissions = archive_entry_perm(entry),
            .warned = r == ARCHIVE_WARN};
  return out;
}

std::expected<std::optional<Block>, Damaged> Reader::read_block() {
  Block block;
  std::size_t size = 0;
  la_int64_t offset = 0;
  const int r = archive_read_data_block(reader_.get(), &block.data, &size, &offset);
  if (r == ARCHIVE_EOF) return std::nullopt;
  // A bad checksum or size comes back as a warning; anything but a clean block is corrupt data.
  if (r != ARCHIVE_OK) return std::unexpected(Damaged{});
  block.size = size;
  block.offset = offset;
  return block;
}

bool Reader::copy_data_to(int fd) { return archive_read_data_into_fd(reader_.get(), fd) == ARCHIVE_OK; }

}  // namespace tovisk::archive
