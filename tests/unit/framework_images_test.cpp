// Image files a page names (image.fromPath, and icons given by path to the tray and menus) read
// through the router with the real decoder: only regular files, only so much of them, and only
// images of a sane size are decoded.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/image.h"
#include "shell/framework.h"
#include "shell/framework_table.h"
#include "support/fake_desktop.h"
#include "support/temp_dir.h"

using namespace tovisk;
using Json = nlohmann::json;
using Outcome = std::expected<Json, std::string>;
namespace fs = std::filesystem;

namespace {

constexpr const char* kWebApp = "http://127.0.0.1:8/dashboard";

// --- PNG files written by hand: a stored (uncompressed) zlib stream, so any size can be told in
// the header without encoding the pixels it claims.

std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xffffffffU;
  for (const char c : bytes) {
    crc ^= static_cast<std::uint8_t>(c);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320U & (0U - (crc & 1U)));
  }
  return ~crc;
}

std::string big_endian(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

std::string chunk(std::string_view type, std::string_view data) {
  const std::string body = std::string(type) + std::string(data);
  return big_endian(static_cast<std::uint32_t>(data.size())) + body + big_endian(crc32(body));
}

std::string zlib_stored(std::string_view raw) {
  std::string out = "\x78\x01";
  std::uint32_t a = 1;
  std::uint32_t b = 0;
  for (const char c : raw) {
    a = (a + static_cast<std::uint8_t>(c)) % 65521;
    b = (b + a) % 65521;
  }
  do {
    const std::size_t length = std::min<std::size_t>(raw.size(), 65535);
    raw.remove_prefix(length);
    out += static_cast<char>(raw.empty() ? 1 : 0);
    out += static_cast<char>(length & 0xff);
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(~length & 0xff);
    out += static_cast<char>((~length >> 8) & 0xff);
    out.append(std::string_view(raw.data() - length, length));
  } while (!raw.empty());
  return out + big_endian((b << 16) | a);
}

// An RGBA PNG (or RGB, `opaque`) whose header says `width` × `height`; its pixels, `rows` (each
// row's bytes without the filter byte), may be fewer than it claims.
std::string png(std::uint32_t width, std::uint32_t height, const std::vector<std::string>& rows,
                bool opaque = false) {
  std::string raw;
  for (const auto& row : rows) raw += '\0' + row;
  // 8 bits a sample, RGBA (6) or RGB (2); compression, filter method and interlace all 0.
  const std::string header = big_endian(width) + big_endian(height) + '\x08' +
                             (opaque ? '\x02' : '\x06') + std::string(3, '\0');
  return "\x89PNG\r\n\x1a\n" + chunk("IHDR", header) + chunk("IDAT", zlib_stored(raw)) +
         chunk("IEND", "");
}

struct Rig {
  tovisk::testing::FakeDesktop desktop;
  shell::CommandTable commands;
  shell::FrameworkRouter router{desktop, commands};
  shell::FrameworkServices services{.decode_image = platform::decode_image};
  shell::FrameworkState state;
  tovisk::testing::TempDir dir;

  Rig() {
    platform::WebviewSpec view;
    view.label = "app";
    view.url = kWebApp;
    desktop.views["app"] = {view, true};
    router.attach(services);
  }

  platform::Invocation call(const std::string& name, Json args) const {
    return {.name = name, .args = std::move(args), .window_label = "main", .webview_label = "app",
            .page_url = kWebApp};
  }

  // image.fromPath as the page calls it: its handle's size, or the error.
  Outcome from_path(const fs::path& path) {
    // The file is read and decoded off the main thread; the call settles on it afterwards.
    std::optional<Outcome> out;
    router.handle(call("image:from_path", {{"path", path.string()}}),
                  [&](Outcome r) { out = std::move(r); });
    EXPECT_FALSE(out.has_value()) << "settled before the main thread ran again";
    desktop.drain_until([&] { return out.has_value(); }, std::chrono::seconds(30));
    if (!out) return std::unexpected("unsettled");
    if (!*out) return *out;
    Outcome size = std::unexpected("unsettled");
    router.handle(call("image:size", {{"rid", **out}}), [&](Outcome r) { size = std::move(r); });
    return size;
  }

  // An icon the page gives by its path, as the tray's and menus' functions take it.
  Outcome icon_path(const fs::path& path) {
    const auto invocation = call("tray:set_icon", Json::object());
    auto image = shell::image_argument(shell::Reach{desktop, services, state, invocation},
                                       Json(path.string()));
    if (!image) return std::unexpected(image.error());
    return Json{{"width", image->width}, {"height", image->height}};
  }

  fs::path write(const std::string& name, std::string_view bytes) const {
    const fs::path path = dir.path() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
};

Json size(int width, int height) { return Json{{"width", width}, {"height", height}}; }

// Regression: a page's image path was read whole with no limit and decoded whatever size its
// header claimed, so /dev/zero or a 30000 × 30000 PNG had the shell killed for lack of memory (and
// a FIFO held the main thread in open()). Each is now refused at once.
TEST(FrameworkImages, page_image_paths_read_only_bounded_regular_files_of_a_sane_size) {
  Rig rig;
  const fs::path fifo = rig.dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = rig.dir.path() / "folder";
  fs::create_directory(folder);
  const fs::path large = rig.dir.path() / "large.png";
  std::ofstream(large).close();
  fs::resize_file(large, (std::uintmax_t{33} << 20));  // sparse: 33 MiB without writing them
  const fs::path at_limit = rig.dir.path() / "at-limit.bin";
  std::ofstream(at_limit).close();
  fs::resize_file(at_limit, (std::uintmax_t{32} << 20));
  const std::string two_pixels = "\x01\x02\x03\xff\x04\x05\x06\x80";
  const fs::path small = rig.write("small.png", png(2, 1, {two_pixels}));
  const fs::path wide = rig.write("wide.png", png(16384, 1, {std::string(16384 * 4, '\x7f')}));
  const fs::path linked = rig.dir.path() / "link.png";
  fs::create_symlink(small, linked);
  const fs::path link_to_zero = rig.dir.path() / "zero.png";
  fs::create_symlink("/dev/zero", link_to_zero);

  const std::string too_many_pixels = "image is larger than 16384 × 16384 pixels";
  struct Case {
    const char* name;
    fs::path path;
    Outcome expected;  // the size, or a part of the error
  };
  const std::vector<Case> cases = {
      {"dev_zero", "/dev/zero", std::unexpected("cannot read /dev/zero: not a file")},
      {"fifo_without_writer", fifo, std::unexpected(": not a file")},
      {"folder", folder, std::unexpected(": not a file")},
      {"link_to_a_device", link_to_zero, std::unexpected(": not a file")},
      {"file_of_33_mib", large, std::unexpected(": larger than 32 MiB")},
      {"header_claims_30000_square", rig.write("huge.png", png(30000, 30000, {})),
       std::unexpected(too_many_pixels)},
      {"one_pixel_too_wide", rig.write("w.png", png(16385, 1, {})),
       std::unexpected(too_many_pixels)},
      {"one_pixel_too_tall", rig.write("t.png", png(1, 16385, {})),
       std::unexpected(too_many_pixels)},
      {"missing", rig.dir.path() / "missing.png", std::unexpected("cannot read ")},
      {"normal_png", small, size(2, 1)},
      {"link_to_a_png", linked, size(2, 1)},
      {"as_wide_as_allowed", wide, size(16384, 1)},
  };
  for (const auto& c : cases) {
    for (const bool as_icon : {false, true}) {
      const auto started = std::chrono::steady_clock::now();
      const Outcome out = as_icon ? rig.icon_path(c.path) : rig.from_path(c.path);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - started);
      std::printf("[ measured ] %s%s: %lld ms\n", c.name, as_icon ? " (icon)" : "",
                  static_cast<long long>(took.count()));
      if (c.expected) {
        EXPECT_EQ(out, c.expected) << c.name << (as_icon ? " as an icon" : "");
      } else {
        ASSERT_FALSE(out) << c.name << " gave " << out->dump();
        EXPECT_NE(out.error().find(c.expected.error()), std::string::npos)
            << c.name << ": " << out.error();
      }
    }
  }
  // The limit itself is allowed: 32 MiB are read and handed to the decoder (which finds no image).
  const Outcome at_limit_out = rig.from_path(at_limit);
  ASSERT_FALSE(at_limit_out);
  EXPECT_EQ(at_limit_out.error().find("larger than"), std::string::npos) << at_limit_out.error();
}

// The decoder itself, as image.fromBytes reaches it: the header's size is judged before any
// pixel is decoded, and what it decodes comes out as straight RGBA.
TEST(FrameworkImages, the_decoder_refuses_a_huge_header_and_keeps_the_pixels_of_a_normal_image) {
  const auto huge = platform::decode_image(png(30000, 30000, {std::string(4096, '\0')}));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), "image is larger than 16384 × 16384 pixels");

  const auto two = platform::decode_image(png(2, 1, {"\x01\x02\x03\xff\x04\x05\x06\x80"}));
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(*two, (platform::RgbaImage{2, 1, {1, 2, 3, 255, 4, 5, 6, 128}}));
  const auto opaque = platform::decode_image(png(2, 1, {"\x01\x02\x03\x04\x05\x06"}, true));
  ASSERT_TRUE(opaque) << opaque.error();
  EXPECT_EQ(*opaque, (platform::RgbaImage{2, 1, {1, 2, 3, 255, 4, 5, 6, 255}}));

  EXPECT_FALSE(platform::decode_image("not an image"));
  EXPECT_FALSE(platform::decode_image(""));
}

}  // namespace
