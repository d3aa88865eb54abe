// The project workspace operations the service sends over the runner channel: checking the
// toolchain, saving a step with git, reading the current commit, starting the local preview, and
// packing and uploading the project. Every shell command they run goes through the build command
// runner, and therefore through the command policy. The runner channel has already checked that
// the folder is an existing directory the user picked or one inside it, and passes it resolved.
#pragma once

#include <filesystem>
#include <string_view>

#include "runner/client/operations.h"
#include "runner/client/runner_state.h"

namespace tovisk::runner::engine {

inline constexpr std::string_view kCouldntStartPreview = "Couldn't start the preview.";
inline constexpr std::string_view kDownloadStaysHere = "The download stays in the project folder.";
inline constexpr std::string_view kCouldntPack = "Couldn't pack the project.";
inline constexpr std::string_view kCouldntUpload = "Couldn't upload the project.";

// The one identity every saved step is committed with.
inline constexpr std::string_view kBuildName = "Tovisk";
inline constexpr std::string_view kBuildEmail = "build@tovisk.app";

// The bundle file, in a folder of the shell's own outside the project between packing and upload.
inline constexpr std::string_view kBundleFileName = ".tovisk-bundle";

// True for text that, once trimmed, is at least 7 ASCII hexadecimal digits and nothing else.
bool is_commit_id(std::string_view text);

class Workspace {
 public:
  explicit Workspace(RunnerState& state) : state_(state) {}

  // {"missing":[...]}: what to install before a build can run.
  WorkspaceResult preflight(const std::filesystem::path& cwd) const;
  // {"saved":true,"sha":s} after committing every change, or {"saved":false,"sha":null}.
  WorkspaceResult git_save(const std::filesystem::path& cwd) const;
  // {"sha":s} or {"sha":null}; never fails.
  WorkspaceResult git_head(const std::filesystem::path& cwd) const;
  // {"port":n} at once; the preview command runs with " --port <n>" on a thread of its own.
  WorkspaceResult start_process(const std::filesystem::path& cwd, std::string_view command) const;
  // {"uploaded":true} once the git bundle of the project was PUT to the https address.
  WorkspaceResult upload_artifacts(const std::filesystem::path& cwd,
                                   std::string_view upload_url) const;

 private:
  RunnerState& state_;
};

// Fills the workspace slots of `operations` with a workspace over `state`, which must outlive them.
void add_workspace_operations(RunnerState& state, RunnerOperations& operations);

}  // namespace tovisk::runner::engine
