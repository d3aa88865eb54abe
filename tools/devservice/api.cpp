#include "api.h"

#include <array>
#include <string_view>

namespace tovisk::devservice {
namespace {

struct ApiContext {
  Store& store;
};

using Endpoint = Response (*)(const Request&, ApiContext&);

struct Route {
  std::string_view method;
  std::string_view path;  // full path, query excluded
  Endpoint endpoint;
};

Response health(const Request&, ApiContext&) { return json_response(200, R"({"ok":true})"); }

Response me(const Request&, ApiContext&) {
  const nlohmann::json user = {
      {"id", "usr_dev_0001"},
      {"email", "dev@tovisk.test"},
      {"name", "Dana Developer"},
      {"avatarUrl", nullptr},
      {"plan", "pro"},
      {"team", {{"id", "team_dev"}, {"name", "Tovisk Dev Team"}, {"role", "owner"}}},
      {"createdAt", "2024-05-01T09:00:00Z"},
  };
  return json_response(200, to_json_text(user));
}

// One row per endpoint. Paths are matched exactly; a known path with another method gets 405.
constexpr std::array kRoutes{
    Route{"GET", "/_api/health", &health},
    Route{"GET", "/_api/me", &me},
};

}  // namespace

Response handle_api(const Request& request, Store& store) {
  if (const int status = store.api_status(); status != 0) {
    return json_response(status, to_json_text({{"error", "status override"}, {"status", status}}));
  }

  const std::string path = path_of(request.target);
  const std::string_view method =
      request.method == "HEAD" ? std::string_view("GET") : std::string_view(request.method);
  std::string allowed;
  for (const auto& route : kRoutes) {
    if (route.path != path) continue;
    if (!allowed.empty()) allowed += ", ";
    allowed += route.method;
    if (route.method == method) {
      ApiContext context{store};
      return route.endpoint(request, context);
    }
  }
  if (!allowed.empty()) {
    Response response = json_response(405, R"({"error":"method not allowed"})");
    response.headers.emplace_back("Allow", allowed);
    return response;
  }
  return json_response(404, R"({"error":"not found"})");
}

}  // namespace tovisk::devservice
