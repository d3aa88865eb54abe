// The upload endpoint of the stand-in, where the runner PUTs the project's git bundle, and its test
// levers:
//
//   PUT  /upload/<any>        records the upload; answered as the lever says (200 by default)
//   POST /__upload/lever      {"status": n} answers later uploads with that status;
//                             {"drop": true} closes their connections without an answer
//   GET  /__upload/records    every upload so far, oldest first: method, target, headers,
//                             size, sha256 (hex) and the first 16 bytes ("head") of the body
//   DELETE /__upload/records  forgets them and resets the lever
//
// Uploads are normally reached over the stand-in's TLS listener (--tls-cert / --tls-key).
#pragma once

#include <string>

#include "message.h"

namespace tovisk::devservice {

bool is_upload_path(const std::string& path);

Response handle_upload(const Request& request, const std::string& path);

}  // namespace tovisk::devservice
