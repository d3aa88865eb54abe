// install_bench: installing the engineer from a large archive (manifest request, download from the
// local stand-in service, SHA-256 check, unpacking, program set-up), next to the same work done by
// curl, sha256sum and unzip on the same archive in the same run.
//
//   install_bench [--size-mb N] [--rounds N] [--out FILE]
//
// The archive holds two programs of low-entropy random bytes, sized so the ZIP is about N MB. Each
// round installs into a fresh folder, once with the installer and once with the peer command, in
// alternating order; the medians and their ratio are printed.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "runner/client/outgoing_queue.h"
#include "runner/install/digest.h"
#include "runner/install/engineer_install.h"
#include "runner_stand_in.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Command-line settings; an empty out means no JSON file is written at the end of main.
struct Options {
  int size_mb = 50;
  int rounds = 5;
  std::string out;
};

// Bytes drawn from 16 symbols: deflate shrinks them to a little over half.
std::string program_bytes(std::size_t size, std::uint64_t seed) {
  // A fixed seed gives the same bytes on every run, so archive size and digest stay the same from
  // run to run.
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  // Each 64-bit draw fills up to 16 bytes, one 4-bit group per byte, lowest group first; the last
  // group may be short, e.g. size 20 takes two draws and uses only 4 groups of the second.
  for (std::size_t i = 0; i < size; i += 16) {
    std::uint64_t bits = random();
    for (std::size_t j = i; j < std::min(size, i + 16); ++j, bits >>= 4) {
      bytes[j] = static_cast<char>('A' + (bits & 15));
    }
  }
  return bytes;
}

void write_zip(const fs::path& file, std::size_t size_mb) {
  archive* writer = archive_write_new();
  archive_write_set_format_zip(writer);
  archive_write_open_filename(writer, file.c_str());
  // Deflate keeps about 0.59 bytes of archive per byte of this content.
  const std::size_t total = size_mb * 1024 * 1024 * 168 / 100;
  // Three quarters go to the second entry, computed as total - total / 4 so the two sizes add up
  // to exactly total even when it is not divisible by 4 (50 MB: 22020096 and 66060288).
  const std::pair<const char*, std::size_t> programs[] = {{"codex-acp", total / 4},
                                                          {"codex", total - total / 4}};
  // Seeds 1 and 2 give the two entries different contents.
  std::uint64_t seed = 1;
  for (const auto& [name, size] : programs) {
    const std::string bytes = program_bytes(size, seed++);
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name);
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0755);
    archive_entry_set_size(entry, static_cast<la_int64_t>(bytes.size()));
    archive_write_header(writer, entry);
    archive_write_data(writer, bytes.data(), bytes.size());
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
}

// An even count averages the two middle values: {3, 1, 4, 2} sorts to 1 2 3 4 and gives 2.5.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  // Options come in name/value pairs; a last name with no value after it is skipped, and any other
  // unknown name prints the usage and exits with 2.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--size-mb") options.size_mb = std::stoi(value);
    else if (name == "--rounds") options.rounds = std::stoi(value);
    else if (name == "--out") options.out = value;
    else {
      std::cerr << "usage: install_bench [--size-mb N] [--rounds N] [--out FILE]\n";
      return 2;
    }
  }
  // All three peer tools are checked before any archive is built, so a missing tool fails fast.
  if (std::system("command -v curl >/dev/null && command -v sha256sum >/dev/null && "
                  "command -v unzip >/dev/null") != 0) {
    std::cerr << "install_bench needs curl, sha256sum and unzip (apt-get install -y unzip)\n";
    return 2;
  }

  tovisk::testing::TempDir work;
  const fs::path zip = work.path() / "engineer.zip";
  // The archive and its digest are made once and shared by every round; the digest becomes the
  // manifest's sha256.
  write_zip(zip, static_cast<std::size_t>(options.size_mb));
  const auto archive_size = fs::file_size(zip);
  const std::string digest = tovisk::runner::install::sha256_file_hex(zip).value();

  tovisk::runner::testing::StandIn service;
  service.post("/__engine/host", {{"path", "/files/engineer.zip"}, {"file", zip.string()}});
  const std::string url = service.base_url() + "/files/engineer.zip";
  service.post("/__engine/manifest",
               {{"json",
                 {{"version", "1.0.0"},
                  {"platforms", {{"linux-x64", {{"url", url}, {"sha256", digest}}}}}}}});

  std::vector<double> ours;
  std::vector<double> peer;
  for (int round = 0; round < options.rounds; ++round) {
    // Each run gets a fresh TempDir, so every install starts from an empty folder.
    const auto run_ours = [&] {
      tovisk::testing::TempDir app;
      const auto start = Clock::now();
      // The outbox's queue is never read, so progress messages just pile up in it.
      const auto installed = tovisk::runner::install::install_engineer(
          {.app_dir = app.path(),
           .manifest_url = service.api_base() + "/runner/engine?token=bench",
           .progress_id = "install",
           .outbox = tovisk::runner::Outbox(std::make_shared<tovisk::runner::OutgoingQueue>())});
      // The time is recorded before the result is checked; a failure then ends the whole program
      // with status 1.
      ours.push_back(ms_since(start));
      if (!installed) {
        std::cerr << "install failed: " << installed.error() << "\n";
        std::exit(1);
      }
    };
    const auto run_peer = [&] {
      tovisk::testing::TempDir app;
      const std::string dir = app.path().string();
      // The steps are joined with &&, so the first failing step makes the status nonzero. The
      // sha256sum output is thrown away, so that step only adds the hashing cost.
      const std::string command = "curl -sSf -o '" + dir + "/download.zip' '" + url +
                                  "' && sha256sum '" + dir + "/download.zip' >/dev/null && " +
                                  "unzip -q -o '" + dir + "/download.zip' -d '" + dir +
                                  "' && rm '" + dir + "/download.zip'";
      const auto start = Clock::now();
      const int status = std::system(command.c_str());
      peer.push_back(ms_since(start));
      if (status != 0) {
        std::cerr << "peer command failed\n";
        std::exit(1);
      }
    };
    // Even rounds run the installer first and odd rounds run the peer first, so neither side is
    // always the second to touch the same files.
    if (round % 2 == 0) {
      run_ours();
      run_peer();
    } else {
      run_peer();
      run_ours();
    }
    std::cout << "round " << round + 1 << ": installer " << ours.back() << " ms, curl+sha256sum+unzip "
              << peer.back() << " ms\n";
  }

  const double ours_median = median(ours);
  const double peer_median = median(peer);
  // A ratio above 1 means the installer is slower; for example 1200 ms against 1000 ms gives 1.2,
  // the limit shown as the target.
  const json result = {{"archive_bytes", archive_size},
                       {"rounds", options.rounds},
                       {"installer_ms", ours},
                       {"peer_ms", peer},
                       {"installer_median_ms", ours_median},
                       {"peer_median_ms", peer_median},
                       {"ratio", ours_median / peer_median}};
  std::cout << "archive " << archive_size << " bytes; median installer " << ours_median
            << " ms, curl+sha256sum+unzip " << peer_median << " ms, ratio "
            << ours_median / peer_median << " (target <= 1.2)\n";
  if (!options.out.empty()) std::ofstream(options.out) << result.dump(2) << "\n";
  return 0;
}
