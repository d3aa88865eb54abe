// Checks that a facility is used on the thread it belongs to, in the way of Chromium's
// SEQUENCE_CHECKER and DCHECK_CALLED_ON_VALID_SEQUENCE. A class whose comment says "main thread"
// declares a checker and checks at the entry of each public method:
//
//   class Tray {
//    public:
//     void set_menu(...) { TOVISK_CHECK_ON_THREAD(thread_); ... }
//    private:
//     TOVISK_THREAD_CHECKER(thread_);
//   };
//
// The checker binds to the thread that constructs the object; a call from any other thread ends
// the process through the fatal-error hook, naming the function that was called. The macros are
// active in debug and sanitizer builds (NDEBUG not defined) and compile to nothing in release
// builds, where the member does not exist either.
#pragma once

#include <atomic>
#include <source_location>
#include <thread>

namespace tovisk {

class ThreadChecker {
 public:
  // Binds to the calling thread.
  ThreadChecker() noexcept : owner_(std::this_thread::get_id()) {}
  ThreadChecker(const ThreadChecker&) = delete;
  ThreadChecker& operator=(const ThreadChecker&) = delete;

  // True on the bound thread. A detached checker binds to the thread that asks first.
  bool called_on_valid_thread() const noexcept;
  // Forgets the thread, for an object built on one thread and handed to the one it then lives on.
  void detach() noexcept { owner_.store(std::thread::id()); }

 private:
  mutable std::atomic<std::thread::id> owner_;
};

// Ends the process through the fatal-error hook when `checker` is not on its thread; `where`
// names the caller in the record.
void check_called_on_valid_thread(
    const ThreadChecker& checker,
    const std::source_location& where = std::source_location::current());

}  // namespace tovisk

#ifndef NDEBUG
#define TOVISK_THREAD_CHECKER(name) ::tovisk::ThreadChecker name
#define TOVISK_CHECK_ON_THREAD(name) ::tovisk::check_called_on_valid_thread(name)
#define TOVISK_DETACH_FROM_THREAD(name) (name).detach()
#else
// A member declaration that declares nothing, so the class keeps its release layout.
#define TOVISK_THREAD_CHECKER(name) static_assert(true, "")
#define TOVISK_CHECK_ON_THREAD(name) static_cast<void>(0)
#define TOVISK_DETACH_FROM_THREAD(name) static_cast<void>(0)
#endif
