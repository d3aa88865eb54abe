// Every way an engineer install can fail, and the one sentence each shows the user.
#pragma once

#include <string_view>

namespace tovisk::runner::install {

enum class InstallError {
  ManifestUnreadable,     // the manifest is not text, not JSON, or names no usable version folder
  CannotSave,             // a folder or an archive file cannot be created or written
  NoConnection,           // no HTTP answer, or the body could not be read to its end
  RateLimited,            // HTTP 403 or 429
  PackageMissing,         // HTTP 404 or 410
  HttpError,              // any other error status
  CannotReadDownload,     // the downloaded archive cannot be read back
  DownloadDidNotCheckOut, // wrong digest, not a ZIP archive, corrupt entry data
  NotAvailableHere,       // no archive for this computer in the manifest, and no pinned fallback
  CannotSetUp,            // a folder or file cannot be created while unpacking, or a copy fails
  NoUsableProgram,        // no adapter program in the version folder at the end
};

constexpr std::string_view message(InstallError error) {
  switch (error) {
    case InstallError::ManifestUnreadable:
      return "Couldn't check the engineer on this computer. Try again.";
    case InstallError::CannotSave:
      return "Couldn't save the engineer on this computer. Try again.";
    case InstallError::NoConnection:
      return "Couldn't download the engineer. Check your connection and try again.";
    case InstallError::RateLimited:
      return "Couldn't download the engineer. Try again in a few minutes.";
    case InstallError::PackageMissing:
      return "Couldn't download the engineer. The package isn't available. Try again later.";
    case InstallError::HttpError:
      return "Couldn't download the engineer. Try again.";
    case InstallError::CannotReadDownload:
      return "Couldn't read the engineer download. Try again.";
    case InstallError::DownloadDidNotCheckOut:
      return "The engineer download didn't check out. Try again.";
    case InstallError::NotAvailableHere:
      return "Local builds aren't available for this computer yet.";
    case InstallError::CannotSetUp:
      return "Couldn't set up the engineer. Try again.";
    case InstallError::NoUsableProgram:
      return "The engineer download didn't include a usable program. Try again.";
  }
  return "Couldn't set up the engineer. Try again.";
}

}  // namespace tovisk::runner::install
