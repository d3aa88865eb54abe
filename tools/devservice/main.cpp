// tovisk-devservice: a local stand-in for the Tovisk service, for `make run` and the tests.
//
//   tovisk-devservice [--port N] [--host ADDRESS] [--webapp DIR] [--tls-cert FILE --tls-key FILE]
//
// Prints "listening http://<host>:<port>" once it accepts connections (and then, with a
// certificate, "listening https://<host>:<port>" for its TLS listener on another free port), and
// stops on SIGINT or SIGTERM.
#include "routes.h"
#include "runner_hub.h"
#include "server.h"
#include "store.h"
#include "tls_front.h"
#include "webapp_files.h"

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace {

// Port 0 lets the listener take any free port. The webapp default comes from a build-defined
// macro.
struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::filesystem::path webapp = TOVISK_DEVSERVICE_WEBAPP_DIR;
  std::filesystem::path tls_cert;  // PEM certificate chain; with tls_key, serve TLS as well
  std::filesystem::path tls_key;
};

constexpr std::string_view kUsage =
    "usage: tovisk-devservice [--port N] [--host ADDRESS] [--webapp DIR]\n"
    "                         [--tls-cert FILE --tls-key FILE]\n"
    "  --port N        port to listen on; 0 (default) picks a free one\n"
    "  --host ADDRESS  address to listen on (default 127.0.0.1)\n"
    "  --webapp DIR    folder of the web app to serve (default: the sample web app)\n"
    "  --tls-cert FILE PEM certificate chain for a TLS listener on another free port\n"
    "  --tls-key FILE  PEM private key of that certificate\n";

// from_chars rejects signs and leading spaces. The end check rejects "80x", and the range check
// rejects "70000". Empty text fails too.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Accepts "--name value" and "--name=value".
std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      std::exit(0);
    }
    std::string_view name = arg;
    std::optional<std::string_view> value;
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    if (name != "--port" && name != "--host" && name != "--webapp" && name != "--tls-cert" &&
        name != "--tls-key") {
      std::cerr << "tovisk devservice: unknown argument " << arg << "\n" << kUsage;
      return std::nullopt;
    }
    if (!value) {
      if (i + 1 >= argc) {
        std::cerr << "tovisk devservice: " << name << " needs a value\n" << kUsage;
        return std::nullopt;
      }
      // The next argument is taken even if it looks like an option: "--host --port" sets the host
      // to "--port".
      value = argv[++i];
    }
    if (name == "--port") {
      const auto port = parse_port(*value);
      if (!port) {
        std::cerr << "tovisk devservice: bad port " << *value << "\n";
        return std::nullopt;
      }
      options.port = *port;
    } else if (name == "--tls-cert") {
      options.tls_cert = std::filesystem::path(std::string(*value));
    } else if (name == "--tls-key") {
      options.tls_key = std::filesystem::path(std::string(*value));
    } else if (name == "--host") {
      options.host = std::string(*value);
    } else {
      options.webapp = std::filesystem::path(std::string(*value));
    }
  }
  // Either both files are given or neither; one alone is a usage error.
  if (options.tls_cert.empty() != options.tls_key.empty()) {
    std::cerr << "tovisk devservice: --tls-cert and --tls-key go together\n" << kUsage;
    return std::nullopt;
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tovisk::devservice;
  // Writes to a socket the peer has closed then fail with an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  const auto options = parse_options(argc, argv);
  // Exit status 2 means bad usage or setup, and 1 a failure while starting or running.
  if (!options) return 2;

  std::error_code ec;
  // The error_code overload reports a missing or unreadable folder as false instead of throwing.
  if (!std::filesystem::is_regular_file(options->webapp / "index.html", ec)) {
    std::cerr << "tovisk devservice: no index.html in " << options->webapp.string() << "\n";
    return 2;
  }

  try {
    // Declared in dependency order so that destruction runs in reverse: the TLS front and server
    // go before the router, hub and store they use.
    Store store;
    RunnerHub runner_hub;
    Router router(store, WebAppFiles(options->webapp), runner_hub);
    Server server(router, store, options->host, options->port);
    // std::endl flushes, so a parent reading stdout sees the line as soon as connections are
    // accepted.
    std::cout << "listening " << server.base_url() << std::endl;
    std::optional<TlsFront> tls;
    if (!options->tls_cert.empty()) {
      // Built after the plain server, so server.port() is already the real port even when port 0
      // was asked for.
      tls.emplace(options->tls_cert, options->tls_key, options->host, server.port());
      std::cout << "listening " << tls->base_url() << std::endl;
    }
    // hardware_concurrency may report 0, and the clamp turns that into 2; above 4 it is capped at
    // 4.
    server.run(std::clamp(std::thread::hardware_concurrency(), 2u, 4u));
  } catch (const std::exception& e) {
    std::cerr << "tovisk devservice: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
