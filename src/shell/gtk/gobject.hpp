#pragma once
// Owners for what GLib hands out: a GError set through an out-parameter, a GObject reference.
#include <glib-object.h>

#include <memory>
#include <string>
#include <string_view>

namespace orvalis::shell::gtk {

// The error a GLib call may set through out(); freed with its owner.
class GErrorOwner {
public:
    GErrorOwner() = default;
    GErrorOwner(const GErrorOwner&) = delete;
    GErrorOwner& operator=(const GErrorOwner&) = delete;
    ~GErrorOwner() { g_clear_error(&err_); }

    GError** out() { return &err_; }
    // Its message, or `fallback` when the call set none.
    std::string message(std::string_view fallback) const { return err_ ? err_->message : std::string(fallback); }

private:
    GError* err_ = nullptr;
};

struct GObjectUnref {
    void operator()(gpointer obj) const { g_object_unref(obj); }
};
// One reference to a GObject, dropped with its owner.
template <class T>
using GObjectRef = std::unique_ptr<T, GObjectUnref>;

}  // namespace orvalis::shell::gtk
