// Keeping the computer from sleeping while builds run. Holds are counted; while at least one is
// held the process keeps a logind sleep inhibitor, and once the last goes it lets go. Best effort:
// without a system bus or logind nothing happens and nothing is reported.
#pragma once

namespace tovisk::platform {

// One reason to stay awake; the computer may sleep again when every hold has gone.
class AwakeHold {
 public:
  AwakeHold();
  ~AwakeHold();
  AwakeHold(AwakeHold&& other) noexcept;
  AwakeHold& operator=(AwakeHold&& other) noexcept;
  AwakeHold(const AwakeHold&) = delete;
  AwakeHold& operator=(const AwakeHold&) = delete;

 private:
  bool active_ = true;
};

// How many holds exist now (for tests and diagnostics).
int keep_awake_holds();

}  // namespace tovisk::platform
