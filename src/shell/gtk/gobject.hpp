#pragma once
// Owners for what GLib hands out: a GObject reference, a GError, a string.
#include <glib-object.h>

#include <string>
#include <string_view>

#include "util/handle.hpp"

namespace orvalis::shell::gtk {

// One reference to a GObject (a call's "transfer full" answer), dropped with its owner. Not for
// a floating reference (a new widget): the container that sinks it owns it.
template <class T>
using GObjectRef = Handle<T*, g_object_unref>;

// The error a GLib call may set through out(), or one made for a call that takes it.
using GErrorOwner = Handle<GError*, g_error_free>;

// Its message, or `fallback` when the call set none.
inline std::string error_message(const GErrorOwner& err, std::string_view fallback) {
    return err ? err.get()->message : std::string(fallback);
}

// A string that GLib allocated for the caller.
using GChars = Handle<char*, g_free>;

}  // namespace orvalis::shell::gtk
