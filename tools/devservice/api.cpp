#include "api.h"

#include "routes.h"

#include <array>
#include <mutex>
#include <cstdio>
#include <exception>
#include <random>
#include <set>
#include <string_view>

namespace tovisk::devservice {
namespace {

// Holds a reference, so it lives only for the single endpoint call in handle_api.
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

// A fixed signed-in profile; nothing from the request is read.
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

// The first value of a query parameter, form-decoded; empty when absent.
std::string query_value(const std::string& target, std::string_view name) {
  // parse_query gives pairs in order, so the first match wins: "?name=a&name=b" yields "a".
  for (const auto& [key, value] : parse_query(target)) {
    if (key == name) return value;
  }
  return {};
}

// What the service received, for tests of what the shell forwards.
Response echo(const Request& request, ApiContext&) {
  // An array of [name, value] pairs rather than an object, so repeated header names and their
  // order are kept.
  nlohmann::json headers = nlohmann::json::array();
  for (const auto& [name, value] : request.headers) headers.push_back({name, value});
  return json_response(200, to_json_text({{"method", request.method},
                                          {"target", request.target},
                                          {"headers", headers},
                                          {"body", request.body}}));
}

Response set_cookie(const Request& request, ApiContext&) {
  Response response = json_response(200, R"({"ok":true})");
  const std::string name = query_value(request.target, "name");
  const std::string value = query_value(request.target, "value");
  // Name and value go in as given; without a name the cookie line starts with "=".
  std::string cookie = name + "=" + value + "; Path=/; HttpOnly";
  // With max_age the cookie outlives the browser session (and a restart of the shell).
  if (const std::string max_age = query_value(request.target, "max_age"); !max_age.empty()) {
    cookie += "; Max-Age=" + max_age;
  }
  response.headers.emplace_back("Set-Cookie", cookie);
  return response;
}

Response delete_cookie(const Request& request, ApiContext&) {
  Response response = json_response(200, R"({"ok":true})");
  // Max-Age=0 with the same Path makes the browser drop the cookie at once.
  response.headers.emplace_back("Set-Cookie",
                                query_value(request.target, "name") + "=; Path=/; Max-Age=0");
  return response;
}

Response redirect(const Request&, ApiContext&) {
  Response response = json_response(302, R"({"moved":true})");
  response.headers.emplace_back("Location", "/elsewhere");
  return response;
}

Response status_code(const Request& request, ApiContext&) {
  // A missing or non-numeric code makes stoi throw and leaves 500. Numbers outside 200-599 also
  // fall back, so ?code=99 answers 500.
  int code = 500;
  try {
    code = std::stoi(query_value(request.target, "code"));
  } catch (const std::exception&) {
  }
  if (code < 200 || code > 599) code = 500;
  return json_response(code, to_json_text({{"status", code}}));
}

// Claim tokens issued by the sign-in pages, each redeemable once.
std::mutex g_tokens_mutex;
std::set<std::string> g_tokens;

Response claim(const Request& request, ApiContext&) {
  const std::string token = query_value(request.target, "token");
  bool known = false;
  {
    std::lock_guard lock(g_tokens_mutex);
    // erase both checks and consumes, so a second claim with the same token gets 401.
    known = g_tokens.erase(token) > 0;
  }
  if (!known) return json_response(401, R"({"error":"unknown token"})");
  Response response = json_response(302, R"({"signedIn":true})");
  response.headers.emplace_back("Location", "/dashboard");
  // substr returns the whole token when it is shorter than eight characters, so it never throws
  // here.
  response.headers.emplace_back("Set-Cookie", "tovisk_session=s-" + token.substr(0, 8) +
                                                  "; Path=/; HttpOnly; SameSite=Lax");
  return response;
}

// One row per endpoint. Paths are matched exactly; a known path with another method gets 405.
constexpr std::array kRoutes{
    Route{"GET", "/_api/health", &health},
    Route{"GET", "/_api/me", &me},
    Route{"GET", "/_api/__echo", &echo},
    Route{"POST", "/_api/__echo", &echo},
    Route{"PUT", "/_api/__echo", &echo},
    Route{"DELETE", "/_api/__echo", &echo},
    Route{"GET", "/_api/__set_cookie", &set_cookie},
    Route{"GET", "/_api/__delete_cookie", &delete_cookie},
    Route{"GET", "/_api/__redirect", &redirect},
    Route{"GET", "/_api/__status", &status_code},
    Route{"GET", "/_api/auth/desktop/claim", &claim},
};

}  // namespace

std::string issue_claim_token() {
  static std::mutex random_mutex;
  // Seeded once on first call; the mutex keeps concurrent callers from racing on the engine's
  // shared state.
  static std::mt19937_64 random{std::random_device{}()};
  std::string token;
  {
    std::lock_guard lock(random_mutex);
    for (int i = 0; i < 2; ++i) {
      char part[17];
      // Each 64-bit draw prints as exactly 16 zero-padded hex digits, and 17 bytes leave room for
      // the terminator, so two draws make a 32-digit token.
      std::snprintf(part, sizeof part, "%016llx", static_cast<unsigned long long>(random()));
      token += part;
    }
  }
  // A separate lock from random_mutex, because claim reads and erases the set from other request
  // threads.
  std::lock_guard lock(g_tokens_mutex);
  g_tokens.insert(token);
  return token;
}

Response handle_api(const Request& request, Store& store) {
  // A nonzero override answers every /_api/ request with that status before any routing is done.
  if (const int status = store.api_status(); status != 0) {
    return json_response(status, to_json_text({{"error", "status override"}, {"status", status}}));
  }

  const std::string path = path_of(request.target);
  // HEAD is routed as GET, so every GET endpoint also answers HEAD.
  const std::string_view method =
      request.method == "HEAD" ? std::string_view("GET") : std::string_view(request.method);
  std::string allowed;
  // allowed gathers each method registered for the path in table order. A PATCH to /_api/__echo
  // matches none and gets 405 with "GET, POST, PUT, DELETE".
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
