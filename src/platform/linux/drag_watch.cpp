/*
 * Forwards each drag's data and drop to the tracker, first taking one weak reference on the drag
 * context. When GLib finalizes that context, on_gone removes it from watched_ and tells the
 * tracker the drag ended. The destructor drops the weak references still held so no callback
 * reaches a destroyed watch.
 */
#include "platform/linux/drag_watch.h"

#include <algorithm>

namespace platform::linux_shell {

DragWatch::~DragWatch() {
  for (GObject* drag : watched_) g_object_weak_unref(drag, &DragWatch::on_gone, this);
}

std::optional<app::DropToSend> DragWatch::data(GObject* drag, std::string uris) {
  watch(drag);
  return tracker_.data(drag, std::move(uris));
}

std::optional<app::DropToSend> DragWatch::drop(GObject* drag, bool offers_uri_list, app::DropPoint at) {
  watch(drag);
  return tracker_.drop(drag, offers_uri_list, at);
}

void DragWatch::watch(GObject* drag) {
  if (std::find(watched_.begin(), watched_.end(), drag) != watched_.end()) return;
  watched_.push_back(drag);
  g_object_weak_ref(drag, &DragWatch::on_gone, this);
}

// Runs while the context is being finalized, before its memory can be handed to another drag.
void DragWatch::on_gone(gpointer self, GObject* gone) {
  auto* watch = static_cast<DragWatch*>(self);
  std::erase(watch->watched_, gone);
  watch->tracker_.ended(gone);
}

}  // namespace platform::linux_shell
