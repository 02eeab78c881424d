#pragma once
// Carrying work over to the GTK main thread.
#include <glib.h>

#include <functional>
#include <future>
#include <thread>
#include <type_traits>
#include <utility>

#include "util/handle.hpp"

namespace orvalis::shell::gtk {

// Queues `fn` on the default main context; it runs on the main thread once the loop dispatches it
// (never on the calling thread, even when nobody iterates the loop at that moment). `fn` is
// destroyed on the main thread too, right after it ran: what it owns is let go of there.
inline void post_to_main(std::move_only_function<void()> fn) {
    using Fn = std::move_only_function<void()>;
    auto* boxed = new Fn(std::move(fn));
    const Handle<GSource*, g_source_unref> source(g_idle_source_new());
    g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source.get(),
        [](gpointer p) -> gboolean {
            (*static_cast<Fn*>(p))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer p) { delete static_cast<Fn*>(p); });
    g_source_attach(source.get(), g_main_context_default());
}

// Runs `fn` on the main thread and answers its result: directly when called there, otherwise
// queued while the caller waits.
template <class F>
auto call_on_main(std::thread::id main_id, F fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (std::this_thread::get_id() == main_id) return fn();
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto answer = task->get_future();
    post_to_main([task] { (*task)(); });
    return answer.get();
}

}  // namespace orvalis::shell::gtk
