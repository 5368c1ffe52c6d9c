// The GUI scripts' eyes on a test X display, in two modes:
//   gui_xwin find [--all] [--maxdepth <n>] <pattern>
//     Prints the id (in decimal) of the first viewable window whose name (_NET_WM_NAME, else
//     WM_NAME) matches the extended regular expression <pattern>, case-insensitively, as
//     `xdotool search --onlyvisible --name` does; with --all, every such window, one a line, in the
//     order of a depth-first walk from the root. Exit 0 when one matched, 1 when none did.
//     A window that goes away while the display is walked is simply not there: xdotool's search
//     dies on it (BadWindow) and answers nothing, and on a display where windows come and go (a
//     drag's icon, a source that ended, a tooltip) a script would take that for "not mapped", or
//     move the pointer relative to an empty window id, which xdotool takes as the screen.
//   gui_xwin churn <x> <y>
//     Windows that come and go, as a busy desktop's tooltips, menus and drag icons do: a small
//     override-redirect window at (x, y) made and mapped, and one of the 32 alive (any) destroyed,
//     about every <period> milliseconds (a third argument, 1 when not given) until SIGTERM, so
//     that at any moment some are about to go. Reports "ready" once the first one is mapped.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <regex.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// Errors from windows that vanished mid-walk are expected; every request that failed says so by
// its own result, so the handler only keeps Xlib from ending the program.
int ignore_error(Display*, XErrorEvent*) { return 0; }

std::string name_of(Display* display, Window w) {
  static const Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
  static const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string name;
  if (XGetWindowProperty(display, w, net_wm_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
          Success &&
      data && type == utf8 && format == 8)
    name.assign(reinterpret_cast<char*>(data), count);
  if (data) XFree(data);
  if (!name.empty()) return name;
  char* plain = nullptr;
  if (XFetchName(display, w, &plain) && plain) name = plain;
  if (plain) XFree(plain);
  return name;
}

struct Search {
  Display* display;
  regex_t pattern;
  bool all;
  int max_depth;  // -1: no limit
  // A pause between listing a window's children and looking at them ($GUI_XWIN_LOOK_DELAY_US), so
  // that a test can have windows go away in between every time.
  std::chrono::microseconds look_delay{0};
  int found = 0;
};

void walk(Search& s, Window w, int depth) {
  XWindowAttributes attributes;
  if (XGetWindowAttributes(s.display, w, &attributes) && attributes.map_state == IsViewable &&
      regexec(&s.pattern, name_of(s.display, w).c_str(), 0, nullptr, 0) == 0) {
    std::printf("%lu\n", w);
    ++s.found;
    if (!s.all) return;
  }
  if (s.max_depth >= 0 && depth >= s.max_depth) return;
  Window root = None, parent = None, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(s.display, w, &root, &parent, &children, &count)) return;  // gone meanwhile
  if (count > 0) std::this_thread::sleep_for(s.look_delay);
  for (unsigned i = 0; i < count && (s.all || !s.found); ++i) walk(s, children[i], depth + 1);
  if (children) XFree(children);
}

int run_find(Display* display, int argc, char** argv) {
  Search s{display, {}, false, -1};
  if (const char* delay = std::getenv("GUI_XWIN_LOOK_DELAY_US"))
    s.look_delay = std::chrono::microseconds(std::atoi(delay));
  int i = 2;
  for (; i < argc - 1; ++i) {
    const std::string option = argv[i];
    if (option == "--all") {
      s.all = true;
    } else if (option == "--maxdepth" && i + 1 < argc - 1) {
      s.max_depth = std::atoi(argv[++i]);
    } else {
      break;
    }
  }
  if (i != argc - 1) return 2;
  if (regcomp(&s.pattern, argv[i], REG_EXTENDED | REG_ICASE | REG_NOSUB) != 0) {
    std::fprintf(stderr, "bad pattern: %s\n", argv[i]);
    return 2;
  }
  XSetErrorHandler(&ignore_error);
  walk(s, DefaultRootWindow(display), 0);
  regfree(&s.pattern);
  return s.found ? 0 : 1;
}

// Windows the churn keeps alive at once: a walk of the display meets that many that may go any moment.
constexpr std::size_t kChurnWindows = 32;

int run_churn(Display* display, int argc, char** argv) {
  if (argc < 4) return 2;
  const int period_ms = argc > 4 ? std::atoi(argv[4]) : 1;
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  std::vector<Window> alive;
  for (bool first = true;; first = false) {
    const Window w = XCreateWindow(display, DefaultRootWindow(display), std::atoi(argv[2]), std::atoi(argv[3]), 8, 8, 0,
                                   CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
    XMapWindow(display, w);
    alive.push_back(w);
    if (alive.size() > kChurnWindows) {
      // Any of them, not the oldest: a walk meets the oldest first, the newest last.
      const auto going = alive.begin() + static_cast<long>(std::rand() % alive.size());
      XDestroyWindow(display, *going);
      alive.erase(going);
    }
    XSync(display, False);
    if (first) {
      std::printf("ready\n");
      std::fflush(stdout);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(period_ms));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "cannot open the display\n");
    return 2;
  }
  if (mode == "find") return run_find(display, argc, argv);
  if (mode == "churn") return run_churn(display, argc, argv);
  std::fprintf(stderr, "usage: gui_xwin find [--all] [--maxdepth <n>] <pattern> | churn <x> <y> [<period ms>]\n");
  return 2;
}
