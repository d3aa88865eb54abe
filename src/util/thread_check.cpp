/*
 * Implements the thread check. A checker answers whether the caller is on its bound thread,
 * binding on the first call after a detach. A failed check goes to the fatal hook together with
 * the caller's function name.
 */
#include "util/thread_check.h"

#include <string>

#include "util/fatal.h"

namespace tovisk {

bool ThreadChecker::called_on_valid_thread() const noexcept {
  const std::thread::id self = std::this_thread::get_id();
  std::thread::id bound = owner_.load();
  // If two threads race on a detached checker, only one compare-exchange succeeds. The loser's
  // bound is reloaded with the winner's id and then compared below, so the loser gets false.
  if (bound == std::thread::id() && owner_.compare_exchange_strong(bound, self)) {
    return true;  // detached: this thread is the one it lives on from now on
  }
  return bound == self;
}

void check_called_on_valid_thread(const ThreadChecker& checker, const std::source_location& where) {
  if (checker.called_on_valid_thread()) {
    return;
  }
  fatal::fail(std::string("thread check: ") + where.function_name() +
                  " was called on a thread other than the one its object belongs to",
              where);
}

}  // namespace tovisk
