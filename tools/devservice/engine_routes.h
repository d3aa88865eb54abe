// The engineer's side of the stand-in: the manifest at /_api/runner/engine and archives hosted at
// any path, both set up by tests through endpoints under /__engine/:
//
//   POST /__engine/manifest  {"status"?: n, "body"?: s | "file"?: s | "json"?: any}
//                            how later manifest requests are answered (default: 404); "file"
//                            is a local file whose bytes are the body
//   POST /__engine/host      {"path": s, "file"?: s | "text"?: s, "status"?: n,
//                             "framing"?: "length" | "plus" | "chunked" | "close",
//                             "drop_after"?: n, "headers"?: {name: value}}
//                            serves the bytes (read from a local file, or given as text) at the
//                            path: "length" announces a Content-Length, "plus" one written with a
//                            leading "+", "chunked" sends 64 KiB chunks, "close" ends the body by
//                            closing; drop_after closes the connection after that many body bytes;
//                            "hold": true keeps each request waiting until /__engine/release
//   POST /__engine/release   {"path": s} lets held requests for the path (and later ones) be answered
//   POST /__update/manifest  the same fields: how later requests for the desktop update manifest
//                            at /desktop/latest.json are answered (default: 204, no update);
//                            packages are hosted with /__engine/host
//   POST /__engine/reset     forgets both manifests, the hosted paths and the requests
//   GET  /__engine/requests  the manifest and archive requests so far, oldest first, each with
//                            "method", "path", "target", "token" and "user_agent"
#pragma once

#include <optional>
#include <string>

#include "message.h"
#include "store.h"

namespace tovisk::devservice {

// Answers the request when it is one of the engineer's routes or test endpoints; nothing
// otherwise. Manifest and archive requests are recorded in `store` like other requests.
std::optional<Response> handle_engine_route(const Request& request, const std::string& path,
                                            Store& store);

// True for a hosted path whose requests are held, so the server answers them off its own threads.
bool engine_route_may_block(const std::string& path);

}  // namespace tovisk::devservice
