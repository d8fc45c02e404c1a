// Owning handles of GLib objects: each is released by its owner's destructor
// with the matching unref, never by hand at the end of a function. Users link
// GLib themselves (the base package does not).
#pragma once

#include <glib-object.h>

#include <memory>

namespace tavro::base {

namespace detail {
struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
struct GVariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
struct GErrorFree {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
}  // namespace detail

// A GObject (GDBusConnection, GCancellable, ...) that this pointer holds one
// reference of: wrap what a *_new() or g_object_ref() returned.
template <class T>
using GObjectPtr = std::unique_ptr<T, detail::GObjectUnref>;
// A GVariant reference (wrap a floating variant after g_variant_ref_sink()).
using GVariantPtr = std::unique_ptr<GVariant, detail::GVariantUnref>;
using GErrorPtr = std::unique_ptr<GError, detail::GErrorFree>;
// Memory from g_malloc / g_strdup and the like.
template <class T>
using GMallocPtr = std::unique_ptr<T, detail::GFree>;

// Takes the reference that a call returned.
template <class T>
GObjectPtr<T> AdoptGObject(T* p) {
  return GObjectPtr<T>(p);
}
// Adds a reference of its own.
template <class T>
GObjectPtr<T> RefGObject(T* p) {
  return GObjectPtr<T>(p ? static_cast<T*>(g_object_ref(p)) : nullptr);
}
// Takes a variant, sinking a floating reference first.
inline GVariantPtr AdoptGVariant(GVariant* v) {
  return GVariantPtr(v ? g_variant_ref_sink(v) : nullptr);
}

}  // namespace tavro::base
