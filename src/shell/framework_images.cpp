// Images pages hold by a resource handle (for the tray's icon and menu items' icons), and closing
// any resource. A page reaches only the resources it made; a reload leaves its old ones unused.
// A path a page gives for an image is read only when it names a regular file of at most 32 MiB,
// and the decoder refuses images over 16384 pixels a side, so no page can make the shell read
// without end or allocate gigabytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/process.h"
#include "shell/framework_table.h"

namespace tovisk::shell {
namespace {

using enum ArgType;
using enum Presence;
using Result = FunctionResult;
using nlohmann::json;

constexpr std::array<ArgShape, 3> kNewArgs = {
    {{"rgba", Array}, {"width", Integer}, {"height", Integer}}};
constexpr std::array<ArgShape, 1> kBytesArgs = {{{"bytes", Array}}};
constexpr std::array<ArgShape, 1> kPathArgs = {{{"path", String}}};
constexpr std::array<ArgShape, 1> kHandleArgs = {{{"rid", Integer}}};

// An array of numbers from 0 to 255, as bytes.
std::expected<std::string, std::string> bytes_of(const json& list, std::string_view key) {
  std::string out;
  out.reserve(list.size());
  for (const auto& v : list) {
    if (!whole_number(v) || *whole_number(v) > 255) {
      return std::unexpected(std::string(key) + " must be an array of bytes (0 to 255)");
    }
    out.push_back(static_cast<char>(*whole_number(v)));
  }
  return out;
}

std::expected<platform::RgbaImage, std::string> decode(const Reach& r, std::string_view bytes) {
  if (!r.services.decode_image) return std::unexpected("images are not available");
  return r.services.decode_image(bytes);
}

// The most of an image file a page may have read: the whole file is held while it is decoded,
// and no icon or picture a page shows comes near it.
constexpr std::size_t kMaxImageFileBytes = std::size_t{32} << 20;

// The bytes of the regular file at `path` (links followed), at most kMaxImageFileBytes of them.
// What the path names is judged on the descriptor opened, so nothing can be swapped in between;
// a device (/dev/zero) or a FIFO never gets read, and the open itself never waits on a FIFO.
std::expected<std::string, std::string> read_image_bytes(const std::string& path) {
  const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected("cannot read " + path);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::unexpected("cannot read " + path + ": not a file");
  }
  const std::string too_large = "cannot read " + path + ": larger than " +
                                std::to_string(kMaxImageFileBytes >> 20) + " MiB";
  if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > kMaxImageFileBytes) {
    return std::unexpected(too_large);
  }
  // The size may change while the file is read, so the reading stops one byte past the limit
  // whatever fstat said.
  std::string bytes(static_cast<std::size_t>(info.st_size) + 1, '\0');
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      if (bytes.size() > kMaxImageFileBytes) return std::unexpected(too_large);
      bytes.resize(std::min(bytes.size() * 2, kMaxImageFileBytes + 1));
    }
    const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("cannot read " + path);
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

std::expected<platform::RgbaImage, std::string> read_image_file(const Reach& r,
                                                                const std::string& path) {
  auto bytes = read_image_bytes(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return decode(r, *bytes);
}

Result handle_json(std::uint64_t rid) { return json(rid); }

Result new_image(const Reach& r) {
  const auto width = r.call.args.at("width").get<std::uint64_t>();
  const auto height = r.call.args.at("height").get<std::uint64_t>();
  auto bytes = bytes_of(r.call.args.at("rgba"), "rgba");
  if (!bytes) return fail(bytes.error());
  if (width == 0 || height == 0 || width > 1U << 15 || height > 1U << 15 ||
      bytes->size() != width * height * 4) {
    return fail("rgba must hold width × height × 4 bytes");
  }
  platform::RgbaImage image{static_cast<int>(width), static_cast<int>(height),
                            std::vector<std::uint8_t>(bytes->begin(), bytes->end())};
  return handle_json(r.state.add(r.call.webview_label, std::move(image)));
}

// Decoding a large image takes seconds, so it happens on a thread of its own and the page's call
// settles on the main thread when it is done. A page may have only a few going at once: each
// holds its file and its pixels until it is done.
constexpr int kMostImagesAtOnce = 4;
std::atomic<int> images_in_progress{0};

// Runs `work` (which reads and decodes) off the main thread, then keeps its image for the
// calling page and settles with the image's handle, or with the error.
void decode_elsewhere(const Reach& r, platform::Settle settle,
                      std::function<std::expected<platform::RgbaImage, std::string>()> work) {
  if (images_in_progress.fetch_add(1) >= kMostImagesAtOnce) {
    images_in_progress.fetch_sub(1);
    settle(fail("too many images are being read; try again when one is done"));
    return;
  }
  platform::Desktop& desktop = r.desktop;
  FrameworkState& state = r.state;
  std::string owner = r.call.webview_label;
  auto shared_settle = std::make_shared<platform::Settle>(std::move(settle));
  try {
    std::thread([&desktop, &state, owner = std::move(owner), shared_settle,
                 work = std::move(work)]() mutable {
      auto image = std::make_shared<std::expected<platform::RgbaImage, std::string>>(work());
      images_in_progress.fetch_sub(1);
      desktop.post_to_main([&state, owner = std::move(owner), shared_settle, image] {
        if (!*image) {
          (*shared_settle)(fail(image->error()));
          return;
        }
        (*shared_settle)(handle_json(state.add(owner, std::move(**image))));
      });
    }).detach();
  } catch (const std::system_error&) {
    images_in_progress.fetch_sub(1);
    (*shared_settle)(fail("images are not available"));
  }
}

Result unused(const Reach&) { return fail("images are not available"); }

void from_bytes(const Reach& r, platform::Settle settle) {
  auto bytes = bytes_of(r.call.args.at("bytes"), "bytes");
  if (!bytes) return settle(fail(bytes.error()));
  if (!r.services.decode_image) return settle(fail("images are not available"));
  decode_elsewhere(r, std::move(settle),
                   [decoder = r.services.decode_image, bytes = std::move(*bytes)] {
                     return decoder(bytes);
                   });
}

void from_path(const Reach& r, platform::Settle settle) {
  if (!r.services.decode_image) return settle(fail("images are not available"));
  decode_elsewhere(r, std::move(settle),
                   [decoder = r.services.decode_image,
                    path = r.text("path")]() -> std::expected<platform::RgbaImage, std::string> {
                     auto bytes = read_image_bytes(path);
                     if (!bytes) return std::unexpected(std::move(bytes.error()));
                     return decoder(*bytes);
                   });
}

Result rgba(const Reach& r) {
  const auto* image = r.resource<platform::RgbaImage>(r.handle());
  if (image == nullptr) return fail("no such image");
  return json(image->rgba);
}

Result size(const Reach& r) {
  const auto* image = r.resource<platform::RgbaImage>(r.handle());
  if (image == nullptr) return fail("no such image");
  return json{{"width", image->width}, {"height", image->height}};
}

// Only the page's handle goes: a menu already shown on the tray stays shown there, but its items
// tell the page nothing any more.
Result close(const Reach& r) {
  const auto it = r.state.resources.find(r.handle());
  if (it == r.state.resources.end() || it->second.owner != r.call.webview_label) {
    return fail("no such resource");
  }
  r.state.resources.erase(it);
  return done();
}

constexpr std::array<FrameworkFunction, 6> kImageFunctions = {{
    {{"image:new", kNewArgs}, new_image},
    {{"image:from_bytes", kBytesArgs}, unused, from_bytes},
    {{"image:from_path", kPathArgs}, unused, from_path},
    {{"image:rgba", kHandleArgs}, rgba},
    {{"image:size", kHandleArgs}, size},
    {{"resources:close", kHandleArgs}, close},
}};

}  // namespace

std::span<const FrameworkFunction> image_functions() { return kImageFunctions; }

std::expected<platform::RgbaImage, std::string> image_argument(const Reach& r, const json& value) {
  if (whole_number(value)) {
    const auto* image = r.resource<platform::RgbaImage>(*whole_number(value));
    if (image == nullptr) return std::unexpected("no such image");
    return *image;
  }
  if (value.is_array()) {
    auto bytes = bytes_of(value, "icon");
    if (!bytes) return std::unexpected(bytes.error());
    return decode(r, *bytes);
  }
  if (value.is_string()) {
    return read_image_file(r, value.get<std::string>());
  }
  return std::unexpected("an image is an image handle, the bytes of an image file or its path");
}

}  // namespace tovisk::shell
