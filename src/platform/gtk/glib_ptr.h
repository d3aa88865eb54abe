// Owning wrappers for what this layer gets from GLib, GTK and WebKit: one owner per resource, so
// that nothing the code owns is forgotten and nothing is released twice.
//
//   GObjectPtr<T>   one strong reference to a GObject, dropped with g_object_unref. Move-only.
//                   Whether it takes over a reference the caller already owns (adopt, for
//                   functions that return one: "transfer full") or takes one of its own
//                   (add_ref, for borrowed pointers: "transfer none") is said at each place.
//   GErrorHolder    a GError freed automatically; pass it where GLib wants a GError**.
//   GBoxedPtr<T, F> any other GLib type with a free function (GBytes, GVariant, a GdkEvent...).
//
// Widgets that a GTK container or GTK's list of toplevels owns need none of these.
#pragma once

#include <glib-object.h>

#include <memory>
#include <string>
#include <utility>

namespace tovisk::platform::gtk {

template <typename T>
class GObjectPtr {
 public:
  GObjectPtr() = default;

  // Takes over a reference the caller owns. A floating reference (a widget just made) is sunk
  // first, so the pointer owns a plain reference either way.
  [[nodiscard]] static GObjectPtr adopt(T* object) noexcept {
    if (object != nullptr && g_object_is_floating(object)) {
      g_object_ref_sink(object);
    }
    return GObjectPtr(object);
  }
  // Takes a reference of its own to a borrowed object (claiming the floating reference of one
  // that nobody owns yet, as g_object_ref_sink does).
  [[nodiscard]] static GObjectPtr add_ref(T* object) noexcept {
    if (object != nullptr) {
      g_object_ref_sink(object);
    }
    return GObjectPtr(object);
  }

  GObjectPtr(const GObjectPtr&) = delete;
  GObjectPtr& operator=(const GObjectPtr&) = delete;
  GObjectPtr(GObjectPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  ~GObjectPtr() { reset(); }

  T* get() const noexcept { return object_; }
  T* operator->() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }

  // Drops the reference (the object lives on while others hold it).
  void reset() noexcept {
    if (T* object = std::exchange(object_, nullptr)) {
      g_object_unref(object);
    }
  }
  // Hands the reference to the caller, which now owns it.
  [[nodiscard]] T* release() noexcept { return std::exchange(object_, nullptr); }

 private:
  explicit GObjectPtr(T* object) noexcept : object_(object) {}
  T* object_ = nullptr;
};

// A GError that frees itself. `holder.out()` is the GError** GLib fills in.
class GErrorHolder {
 public:
  GErrorHolder() = default;
  GErrorHolder(const GErrorHolder&) = delete;
  GErrorHolder& operator=(const GErrorHolder&) = delete;
  ~GErrorHolder() { g_clear_error(&error_); }

  // For a new call: any error left from an earlier one is freed first.
  GError** out() noexcept {
    g_clear_error(&error_);
    return &error_;
  }

  explicit operator bool() const noexcept { return error_ != nullptr; }
  const GError* get() const noexcept { return error_; }
  // The error's text, or `fallback` when there was no error.
  std::string message(const char* fallback = "unknown error") const {
    return error_ != nullptr && error_->message != nullptr ? error_->message : fallback;
  }

 private:
  GError* error_ = nullptr;
};

// Calls `Free` on the pointer; for std::unique_ptr.
template <auto Free>
struct GFreeWith {
  template <typename T>
  void operator()(T* pointer) const noexcept {
    Free(pointer);
  }
};

template <typename T, auto Free>
using GBoxedPtr = std::unique_ptr<T, GFreeWith<Free>>;

}  // namespace tovisk::platform::gtk
