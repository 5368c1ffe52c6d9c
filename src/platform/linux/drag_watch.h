#pragma once
// The drags over a web view as the shell keeps them (app::DropTracker), tied to the drags' own
// lives: every drag context handed in is watched until it goes away (its drag ended, with or without
// a drop), and then the tracker lets go of what it kept of it. GTK thread only.
#include <glib-object.h>

#include <optional>
#include <string>
#include <vector>

#include "app/file_drop.h"

namespace platform::linux_shell {

class DragWatch {
 public:
  DragWatch() = default;
  ~DragWatch();
  DragWatch(const DragWatch&) = delete;
  DragWatch& operator=(const DragWatch&) = delete;

  // As app::DropTracker's, with the drag's context.
  std::optional<app::DropToSend> data(GObject* drag, std::string uris);
  std::optional<app::DropToSend> drop(GObject* drag, bool offers_uri_list, app::DropPoint at);
  // Nothing is kept of any drag.
  bool idle() const { return tracker_.idle(); }

 private:
  void watch(GObject* drag);
  static void on_gone(gpointer self, GObject* gone);

  app::DropTracker tracker_;
  std::vector<GObject*> watched_;  // the contexts alive that were handed in
};

}  // namespace platform::linux_shell
