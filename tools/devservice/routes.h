// Decides what each request gets: the test endpoints (/__records, /__reports, /__wait,
// /__wait_report, /__control/..., /__runner/...), the API (/_api/...), or the web app's files.
#pragma once

#include "message.h"
#include "runner_hub.h"
#include "runner_routes.h"
#include "store.h"
#include "webapp_files.h"

namespace tovisk::devservice {

class Router {
 public:
  Router(Store& store, WebAppFiles files, RunnerHub& runner_hub);

  // True for the endpoints that may wait a long time; the transport runs those off its I/O
  // threads so they never hold up other connections.
  static bool may_block(const Request& request);

  // Records the request where it should be recorded and answers it. Never throws.
  Response handle(const Request& request);

  RunnerHub& runner_hub() { return runner_hub_; }

 private:
  Response dispatch(const Request& request);

  Store& store_;
  WebAppFiles files_;
  RunnerHub& runner_hub_;
};

// The query parameters of a target, form-decoded, in order. Malformed pairs are skipped.
Query parse_query(const std::string& target);

}  // namespace tovisk::devservice
