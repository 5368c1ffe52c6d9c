// A helper the GUI scripts run on a test X display, in two modes:
//   gui_dnd_helper source [--hold-data] <x> <y> <file>...
//     A small window named "dnd-source" at (x, y) that drags the files as a "text/uri-list" when
//     the pointer (xdotool) presses on it and moves. It reports on stdout, one line each:
//     "ready", "drag-begin", "action copy" / "action none" (what the window under the pointer
//     answers, when it changes), "status copy" / "status none" (every answer, XdndStatus, as it
//     arrives), "released" (the button went up over a window that answered a drop it takes: the
//     drop, XdndDrop, is sent), then "drag-end accepted" or "drag-end refused". Ends on SIGTERM.
//     With --hold-data, a request for a drag's list is answered only once the line "answer" comes
//     on stdin (or stdin ends): "data-asked" when a request arrives, "data-given" when it is
//     answered; the source goes on meanwhile. The line "drop" sends the drag's drop at once to the
//     window under the pointer, whatever it answered ("dropped", or "no target" when there is
//     none), so the target may get the drop before the list. Each new drag holds its requests again.
//     The line "let-go" then lets go of the pointer and the keyboard and hides the window ("let go"):
//     the drag goes on, its requests held, while another source drags to the same target.
//   gui_dnd_helper clipboard
//     Prints the CLIPBOARD's text (nothing when it holds none) and ends.
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<std::string> g_uris;
bool g_failed = false;             // the drag ended without a drop, or the target refused it
bool g_hold = false;               // --hold-data
bool g_answer = false;             // "answer" came since the drag began: held requests are answered
GdkDragContext* g_drag = nullptr;  // the drag under way
GtkWidget* g_window = nullptr;     // the source's window

void report(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

void on_action_changed(GdkDragContext*, GdkDragAction action, gpointer) {
  report(action & GDK_ACTION_COPY ? "action copy" : "action none");
}

// Every answer of the window under the pointer as Xlib reads it, before GDK, which tells only
// changes ("action-changed") and takes the message away from any filter.
using WireToEvent = Bool (*)(Display*, XEvent*, xEvent*);
}  // namespace
extern "C" WireToEvent XESetWireToEvent(Display*, int, WireToEvent);  // Xlib's, declared in Xlibint.h
namespace {
WireToEvent g_client_message_to_event = nullptr;
Atom g_status = None;  // interned beforehand: Xlib cannot be called while it reads an event

Bool on_client_message(Display* display, XEvent* event, xEvent* wire) {
  const Bool kept = g_client_message_to_event(display, event, wire);
  if (event->type == ClientMessage && event->xclient.message_type == g_status)
    report(event->xclient.data.l[1] & 1 ? "status copy" : "status none");
  return kept;
}

// GDK handles the drag's pointer itself; when the button goes up over a window that takes the drop
// it sends the drop (else it cancels the drag).
void on_drop_performed(GdkDragContext*, gint, gpointer) {
  gdk_display_flush(gdk_display_get_default());
  report("released");
}

void on_drag_begin(GtkWidget*, GdkDragContext* context, gpointer) {
  g_signal_connect(context, "action-changed", G_CALLBACK(on_action_changed), nullptr);
  g_signal_connect(context, "drop-performed", G_CALLBACK(on_drop_performed), nullptr);
  g_answer = false;
  g_drag = context;
  report("drag-begin");
}

// The lines on stdin with --hold-data: "answer" answers the drag's held requests; "drop" sends the
// drop (XdndDrop) to the window under the pointer at once, whatever it answered so far; "let-go"
// ungrabs and hides the window, the drag and its held requests left as they are.
gboolean on_stdin(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* line = nullptr;
  const GIOStatus status = g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr);
  const std::string text = line ? g_strchomp(line) : "";
  g_free(line);
  if (status == G_IO_STATUS_AGAIN) return TRUE;
  if (status != G_IO_STATUS_NORMAL) {
    g_hold = false;  // stdin ended: nothing holds any more
    return FALSE;
  }
  if (text == "answer") g_answer = true;
  if (text == "drop") {
    const bool target = g_drag && gdk_drag_context_get_dest_window(g_drag);
    if (target) gdk_drag_drop(g_drag, GDK_CURRENT_TIME);
    gdk_display_flush(gdk_display_get_default());
    report(target ? "dropped" : "no target");
  }
  if (text == "let-go") {
    gdk_seat_ungrab(gdk_display_get_default_seat(gdk_display_get_default()));
    gtk_widget_hide(g_window);
    gdk_display_flush(gdk_display_get_default());
    report("let go");
  }
  return TRUE;
}

// Answered in place: with --hold-data, the main loop runs on here until a line comes (a request
// that arrives meanwhile waits here too).
void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  const bool held = g_hold && !g_answer;
  if (held) {
    report("data-asked");
    while (g_hold && !g_answer) g_main_context_iteration(nullptr, TRUE);
  }
  std::vector<gchar*> uris;
  for (auto& u : g_uris) uris.push_back(u.data());
  uris.push_back(nullptr);
  gtk_selection_data_set_uris(data, uris.data());
  if (held) report("data-given");
}

// After "drag-failed" when the drag fails: gdk_drag_drop_succeeded() alone says yes to a drag that
// was cancelled before any drop.
gboolean on_drag_failed(GtkWidget*, GdkDragContext*, GtkDragResult, gpointer) {
  g_failed = true;
  return FALSE;
}

void on_drag_end(GtkWidget*, GdkDragContext* context, gpointer) {
  report(!g_failed && gdk_drag_drop_succeeded(context) ? "drag-end accepted" : "drag-end refused");
  g_failed = false;
  g_drag = nullptr;
}

int run_source(int argc, char** argv) {
  if (argc > 2 && std::string(argv[2]) == "--hold-data") {
    g_hold = true;
    GIOChannel* in = g_io_channel_unix_new(0);
    g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), &on_stdin, nullptr);
    ++argv;
    --argc;
  }
  if (argc < 5) return 2;
  for (int i = 4; i < argc; ++i) {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(argv[i], nullptr, &error);
    if (!uri) {
      std::fprintf(stderr, "%s: %s\n", argv[i], error->message);
      g_error_free(error);
      return 2;
    }
    g_uris.emplace_back(uri);
    g_free(uri);
  }
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  g_status = XInternAtom(display, "XdndStatus", False);
  g_client_message_to_event = XESetWireToEvent(display, ClientMessage, on_client_message);
  GtkWidget* window = g_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "dnd-source");
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 150);
  gtk_window_move(GTK_WINDOW(window), std::atoi(argv[2]), std::atoi(argv[3]));
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new("drag me"));
  gtk_container_add(GTK_CONTAINER(window), box);
  static GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-begin", G_CALLBACK(on_drag_begin), nullptr);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_drag_data_get), nullptr);
  g_signal_connect(box, "drag-failed", G_CALLBACK(on_drag_failed), nullptr);
  g_signal_connect(box, "drag-end", G_CALLBACK(on_drag_end), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     report("ready");
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

int run_clipboard() {
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  if (text) std::fputs(text, stdout);
  g_free(text);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "source") return run_source(argc, argv);
  if (mode == "clipboard") return run_clipboard();
  std::fprintf(stderr, "usage: gui_dnd_helper source [--hold-data] <x> <y> <file>... | clipboard\n");
  return 2;
}
