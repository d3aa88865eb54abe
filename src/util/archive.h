// Reading archives (the engineer's ZIP, the portable tar.gz) with libarchive, and the one rule for
// where an entry may land. Callers decide what an unsafe or unusual entry means: the engineer
// installer skips it, an update refuses the whole archive.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

struct archive;

namespace tovisk::archive {

struct EntryDestination {
  std::filesystem::path path;
  bool folder = false;  // the name ends with "/" or "\"
};

// Where an archive entry named `name` goes inside `folder`, or nothing when it must not be
// written: an empty name, a name holding "..", or one that would land outside the folder (an
// absolute name). Both "/" and "\" separate folders in entry names.
std::optional<EntryDestination> entry_destination(std::string_view name,
                                                  const std::filesystem::path& folder);

enum class EntryType { File, Folder, Other };

struct Entry {
  std::string_view name;  // empty when the archive gives none; valid until the next entry
  // Regular files and folders only; hard and symbolic links, devices and fifos are Other.
  EntryType type = EntryType::Other;
  mode_t permissions = 0;
  // The reader had a warning about this entry (a name that does not convert to the locale, for
  // example) but still yields it.
  bool warned = false;
};

struct Block {
  const void* data = nullptr;
  std::size_t size = 0;
  std::int64_t offset = 0;  // where the block goes in the entry; a gap is a sparse hole
};

// The archive is damaged: a bad header, bad data, a bad checksum or size.
struct Damaged {};

// Reads one archive entry by entry. Every failure of the archive itself (a damaged header, bad
// data) is reported as nothing or false; the caller words it.
class Reader {
 public:
  // A ZIP archive read through its central directory, which holds the entries' real types and
  // permissions (the streaming reader would report links as plain files).
  static std::optional<Reader> open_zip(const std::filesystem::path& file);
  // A gzip-compressed tar archive held in memory; `bytes` must outlive the reader.
  static std::optional<Reader> open_tar_gz(std::string_view bytes);

  // The next entry, nothing at the end, or an error for a damaged archive.
  std::expected<std::optional<Entry>, Damaged> next();
  // The next block of the current entry's data, nothing at its end, or an error for bad data
  // (a bad checksum or size counts too).
  std::expected<std::optional<Block>, Damaged> read_block();
  // Writes the rest of the current entry's data to `fd`; false on bad data or a failed write.
  bool copy_data_to(int fd);

 private:
  struct Free {
    void operator()(struct ::archive* reader) const;
  };
  explicit Reader(struct ::archive* reader) : reader_(reader) {}
  std::unique_ptr<struct ::archive, Free> reader_;
};

}  // namespace tovisk::archive
