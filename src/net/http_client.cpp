/*
 * Runs exchanges through Exchange: http_stream hands the caller's handlers straight on, and
 * http_fetch builds the whole body from the on_body chunks.
 */
#include "net/http_client.h"

#include <utility>

#include "net/exchange.h"

namespace tovisk::net {

std::expected<HttpResponseHead, HttpError> http_stream(const HttpRequest& request,
                                                       const HttpHandlers& handlers) {
  return Exchange(request, handlers).run();
}

std::expected<HttpResponse, HttpError> http_fetch(const HttpRequest& request) {
  HttpResponse response;
  HttpHandlers handlers;
  handlers.on_body = [&response](std::string_view chunk) {
    response.body.append(chunk);
    return true;
  };
  auto head = http_stream(request, handlers);
  // On failure the partly collected body is dropped and only the error is returned.
  if (!head) return std::unexpected(std::move(head.error()));
  response.head = std::move(*head);
  return response;
}

}  // namespace tovisk::net
