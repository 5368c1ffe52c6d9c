// What the shell keeps of a drag over its view goes with the drag's context: a drag that ends without
// a drop leaves nothing that a later drag, whose context may get the same address, could be taken for.
#include <glib-object.h>
#include <gtest/gtest.h>

#include <vector>

#include "platform/linux/drag_watch.h"

namespace {

using platform::linux_shell::DragWatch;

GObject* new_context() { return G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr)); }

constexpr app::DropPoint on_zone{290, 70}, off_zone{700, 600};

TEST(DragWatch, WhatADragLeftGoesWithItsContextAndOnlyWithIt) {
  DragWatch drops;
  GObject* beside = new_context();
  EXPECT_EQ(drops.data(beside, "file:///tmp/beside.bin\r\n"), std::nullopt);
  EXPECT_FALSE(drops.idle());
  g_object_unref(beside);  // the drag ended without a drop
  EXPECT_TRUE(drops.idle());

  // A drop waiting for its list, then a list of another drag: both contexts are watched, the end of
  // the one dropped lets its waiting drop go and leaves the other one's list.
  GObject* first = new_context();
  GObject* second = new_context();
  EXPECT_EQ(drops.drop(first, true, on_zone), std::nullopt);
  EXPECT_EQ(drops.data(second, "file:///tmp/dropped.bin\r\n"), std::nullopt);
  g_object_unref(first);
  EXPECT_FALSE(drops.idle());
  EXPECT_EQ(drops.drop(second, true, off_zone), (app::DropToSend{"file:///tmp/dropped.bin\r\n", off_zone}));
  EXPECT_EQ(drops.data(second, "file:///tmp/dropped.bin\r\n"), std::nullopt);
  g_object_unref(second);
  EXPECT_TRUE(drops.idle());

  // A drop waits while another drag's late list comes and that drag ends: the drop still gets its own,
  // at its own point, and so does a second drop that waited behind it.
  GObject* dropped = new_context();
  GObject* late = new_context();
  GObject* next = new_context();
  EXPECT_EQ(drops.drop(dropped, true, on_zone), std::nullopt);
  EXPECT_EQ(drops.data(late, "file:///tmp/beside.bin\r\n"), std::nullopt);
  g_object_unref(late);
  EXPECT_EQ(drops.drop(next, true, off_zone), std::nullopt);
  EXPECT_EQ(drops.data(dropped, "file:///tmp/dropped.bin\r\n"),
            (app::DropToSend{"file:///tmp/dropped.bin\r\n", on_zone}));
  EXPECT_EQ(drops.data(next, "file:///tmp/next.bin\r\n"), (app::DropToSend{"file:///tmp/next.bin\r\n", off_zone}));
  g_object_unref(next);
  g_object_unref(dropped);
  EXPECT_TRUE(drops.idle());
}

// A drag context whose memory is handed to a later one (the same address): the later context is
// watched afresh, so its end too lets go of what the tracker kept. Where the allocator never gives
// the address again (a sanitizer's quarantine), there is nothing to see.
TEST(DragWatch, AContextAtTheAddressOfOneGoneIsWatchedAfresh) {
  DragWatch drops;
  GObject* gone = new_context();
  const void* address = gone;
  EXPECT_EQ(drops.data(gone, "file:///tmp/beside.bin\r\n"), std::nullopt);
  g_object_unref(gone);
  std::vector<GObject*> others;
  GObject* again = nullptr;
  for (int i = 0; i < 64 && !again; ++i) {
    GObject* context = new_context();
    if (context == address) {
      again = context;
    } else {
      others.push_back(context);
    }
  }
  if (again) {
    EXPECT_EQ(drops.data(again, "file:///tmp/later.bin\r\n"), std::nullopt);
    g_object_unref(again);
    EXPECT_TRUE(drops.idle()) << "the later context's end was not seen";
  }
  for (GObject* other : others) g_object_unref(other);
}

TEST(DragWatch, AWatchThatGoesFirstLeavesTheContextsUntouched) {
  GObject* earlier = new_context();
  GObject* context = new_context();
  {
    DragWatch drops;
    EXPECT_EQ(drops.data(earlier, "file:///tmp/beside.bin\r\n"), std::nullopt);
    EXPECT_EQ(drops.drop(context, true, on_zone), std::nullopt);
    g_object_unref(earlier);  // no longer watched: its end leaves the later drag watched
  }
  g_object_unref(context);  // no call into the watch that is gone (AddressSanitizer would see one)
}

}  // namespace
