// A recording fake of the open-at-login facility.
#pragma once

#include "platform/desktop_integration.h"

namespace tovisk::testing {

// Lets a test drive each path of the login item: unreadable makes the read fail, refuse_changes
// makes the write fail and leaves on unchanged, and otherwise set_registered just stores the
// value.
class FakeLoginItem final : public platform::LoginItem {
 public:
  std::expected<bool, std::string> is_registered() const override {
    if (unreadable) return std::unexpected("unreadable");
    return on;
  }
  std::expected<void, std::string> set_registered(bool value) override {
    if (refuse_changes) return std::unexpected("read-only folder");
    on = value;
    return {};
  }
  bool on = false;
  bool unreadable = false;
  bool refuse_changes = false;
};

}  // namespace tovisk::testing
