// The sleep inhibitor is a descriptor logind hands out (Manager.Inhibit, mode "block"); closing it
// lets the computer sleep again. Taking or releasing it talks to the system bus, so it happens on
// a short-lived thread and never under a caller's lock: each change of "any hold exists" starts
// one, and the thread brings the inhibitor in line with the count it then sees.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/keep_awake.h"

namespace tovisk::platform {
namespace {

std::atomic<int> holds{0};
std::mutex inhibitor_mutex;  // guards `inhibitor_fd`; held only by reconcile threads
int inhibitor_fd = -1;

int take_inhibitor() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return -1;
  }
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
      "Inhibit",
      g_variant_new("(ssss)", "sleep:idle", "Tovisk", "A build is running", "block"),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &fds, nullptr, &error);
  int fd = -1;
  if (reply != nullptr && fds != nullptr) {
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    fd = g_unix_fd_list_get(fds, index, nullptr);
  }
  if (reply != nullptr) g_variant_unref(reply);
  if (fds != nullptr) g_object_unref(fds);
  g_clear_error(&error);
  g_object_unref(bus);
  return fd;
}

void reconcile() {
  std::lock_guard lock(inhibitor_mutex);
  const bool wanted = holds.load() > 0;
  if (wanted && inhibitor_fd < 0) {
    inhibitor_fd = take_inhibitor();
  } else if (!wanted && inhibitor_fd >= 0) {
    ::close(inhibitor_fd);
    inhibitor_fd = -1;
  }
}

void start_reconcile() {
  try {
    std::thread(reconcile).detach();
  } catch (const std::system_error&) {
    // Best effort: the next change tries again.
  }
}

void add_hold() {
  if (holds.fetch_add(1) == 0) start_reconcile();
}

void drop_hold() {
  if (holds.fetch_sub(1) == 1) start_reconcile();
}

}  // namespace

AwakeHold::AwakeHold() { add_hold(); }

AwakeHold::~AwakeHold() {
  if (active_) drop_hold();
}

AwakeHold::AwakeHold(AwakeHold&& other) noexcept : active_(std::exchange(other.active_, false)) {}

AwakeHold& AwakeHold::operator=(AwakeHold&& other) noexcept {
  if (this != &other) {
    if (active_) drop_hold();
    active_ = std::exchange(other.active_, false);
  }
  return *this;
}

int keep_awake_holds() { return holds.load(); }

}  // namespace tovisk::platform
