// The origin server with the API gateway in front of an API base, for the gateway benchmark. The
// origin state is built as the shell builds it at start-up (gate secret from make_gate_secret,
// cookie jar loaded from a cookie file), with the API base and web URL given on the command line.
//
//   gateway_bench_host API_BASE UI_FOLDER COOKIE_FILE
//
// Prints "<port> <gate secret>" on standard output and runs until it is killed.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "origin/cookie_jar.h"
#include "origin/gate.h"
#include "origin/gateway.h"
#include "origin/origin_server.h"
#include "origin/origin_state.h"

int main(int argc, char** argv) {
  using namespace tovisk;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s API_BASE UI_FOLDER COOKIE_FILE\n", argv[0]);
    return 2;
  }
  auto server = origin::OriginServer::bind();
  if (!server) {
    std::fprintf(stderr, "bind: %s\n", server.error().c_str());
    return 1;
  }
  auto state = std::make_shared<origin::OriginState>();
  state->origin_url = "http://127.0.0.1:" + std::to_string(server->port());
  state->api_base = argv[1];
  state->web_url = state->origin_url;
  state->ui_dir = argv[2];
  state->cookie_file = argv[3];
  state->gate_secret = origin::make_gate_secret();
  state->cookie_jar = origin::CookieJar::load(state->cookie_file);

  std::printf("%u %s\n", static_cast<unsigned>(server->port()), state->gate_secret.c_str());
  std::fflush(stdout);
  std::move(*server).start(state->ui_dir, origin::make_gateway(state));
  for (;;) {
    ::pause();
  }
}
