// Serves the sample web app from a folder: files as they are, and index.html for client-side
// routes (a path whose last segment has no "." and that names no file).
#pragma once

#include "message.h"

#include <filesystem>
#include <string_view>

namespace tovisk::devservice {

class WebAppFiles {
 public:
  explicit WebAppFiles(std::filesystem::path root);

  // GET and HEAD only; other methods get 405. `path` is the target without its query.
  Response serve(std::string_view method, std::string_view path) const;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

// Content type for a file name, by extension.
std::string_view content_type_for(std::string_view file_name);

// Decodes %XX escapes; returns false on a malformed escape.
bool percent_decode(std::string_view in, std::string& out, bool plus_is_space);

}  // namespace tovisk::devservice
