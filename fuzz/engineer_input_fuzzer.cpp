// libFuzzer target for what the engineer installer reads from outside: the manifest the service
// returns, the names of the entries in a downloaded archive, and the archive itself.
//
// The first input byte picks what is exercised; the rest is the input:
//   0  a manifest body: a version, when read, is one plain folder directly inside engine/;
//   1  an entry name: its destination, when there is one, lies inside the folder;
//   2  a ZIP archive, unpacked with small limits into a scratch folder: nothing lands outside it,
//      nothing but plain files and folders is made, and the limits hold.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "runner/install/manifest.h"
#include "runner/install/unpack.h"
#include "util/archive.h"

namespace {

namespace fs = std::filesystem;
using namespace tovisk::runner::install;
using tovisk::archive::entry_destination;

void require(bool condition) {
  if (!condition) std::abort();
}

void fuzz_manifest(std::string_view body) {
  const auto manifest = read_manifest(body, "linux-x64");
  if (!manifest) return;
  require(is_plain_version_name(manifest->version));
  const fs::path root("/app/engine");
  const fs::path folder = (root / manifest->version).lexically_normal();
  require(folder.parent_path() == root);
  require(manifest->version != "sessions" && manifest->version != kStagingFolder);
}

void fuzz_entry_name(std::string_view name) {
  const fs::path folder("/app/engine/.staging/install-abcdef");
  const auto destination = entry_destination(name, folder);
  if (!destination) return;
  const fs::path inside = destination->path.lexically_relative(folder);
  require(!inside.empty());
  for (const fs::path& part : inside) require(part != "..");
  require(destination->path.lexically_normal() == destination->path);
  const bool folder_name = name.ends_with('/') || name.ends_with('\\');
  require(destination->folder == folder_name);
  (void)is_adapter_name(destination->path.filename().string());
  (void)is_agent_name(destination->path.filename().string());
}

// A scratch folder of this process, emptied for every input; in memory where the system offers
// it, so the files written cost no disk.
const fs::path& scratch() {
  static const fs::path path = [] {
    std::error_code ec;
    const fs::path root =
        fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    return root / ("tovisk-fuzz-unpack-" + std::to_string(::getpid()));
  }();
  return path;
}

void fuzz_archive(std::string_view bytes) {
  std::error_code ec;
  fs::remove_all(scratch(), ec);
  const fs::path target = scratch() / "out";
  fs::create_directories(target);
  const fs::path archive = scratch() / "download.zip";
  std::ofstream(archive, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

  UnpackLimits limits;
  limits.max_total = 1 << 20;
  limits.free_space = {};
  (void)unpack_archive(archive, target, /*executable=*/true, limits);

  std::uintmax_t total = 0;
  for (auto it = fs::recursive_directory_iterator(scratch(), ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::file_status status = it->symlink_status();
    require(fs::is_regular_file(status) || fs::is_directory(status));
    if (it->path() == archive || it->path() == target) continue;
    const fs::path inside = it->path().lexically_relative(target);
    require(!inside.empty() && *inside.begin() != "..");
    if (fs::is_regular_file(status)) total += fs::file_size(it->path());
  }
  require(total <= std::max<std::uintmax_t>(limits.max_total, 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0:
      fuzz_manifest(input);
      break;
    case 1:
      fuzz_entry_name(input);
      break;
    default:
      fuzz_archive(input);
      break;
  }
  return 0;
}
