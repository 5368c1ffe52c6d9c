/*
 * Shows the application's windows as GTK toplevels, each holding a WebKit view whose pages come
 * from the app: scheme. Those pages are served from brotli-compressed built-in assets, with a
 * content-security-policy header. GtkShell forwards build, run and second_instance to a shared
 * GtkShellImpl. That object builds every window and the web context on the caller's thread, which
 * then becomes the GTK thread when run enters gtk_main. Other threads reach GTK only by posting
 * closures through post_to_shell_thread's idle sources. Page messages go through a script message
 * handler to app::Bridge, and each answer returns as a script run in the same view; GtkShellImpl
 * also implements the AppHandle, PluginHost and SetupOps interfaces.
 */
#include "platform/linux/gtk_shell.h"

#include <brotli/decode.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "app/bridge.h"
#include "app/bridge_script.h"
#include "app/file_drop.h"
#include "app/opener.h"
#include "app/shell_logic.h"
#include "build_config.h"
#include "global/globals.h"
#include "platform/app_handle.h"
#include "platform/linux/drag_watch.h"
#include "utils/fsutil.h"
#include "utils/log.h"

namespace platform::linux_shell {

namespace {

using utils::LogCategory;
using utils::LogLevel;

void log_warning(const std::string& text) { utils::print_log(LogLevel::WARNING, LogCategory::Common, text); }

// Short name for post_to_shell_thread; work queued from other threads in this file goes through
// it.
void post_main(std::function<void()> fn) { post_to_shell_thread(std::move(fn)); }

// Expands the whole input in 64 KiB steps. The loop runs again only while the decoder reports its
// output buffer full, each time appending what that step wrote (sizeof buf - avail_out). Input
// that ends before the stream does stops the loop with NEEDS_MORE_INPUT, which, like a decoding
// error, yields nullopt.
std::optional<std::string> brotli_decode(const unsigned char* data, std::size_t size) {
  // Null allocator arguments select the library's default malloc and free.
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  std::size_t avail_in = size;
  const uint8_t* next_in = data;
  uint8_t buf[65536];
  BrotliDecoderResult r;
  do {
    std::size_t avail_out = sizeof buf;
    uint8_t* next_out = buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

// A private folder for files the desktop reads from us (the tray icon).
std::optional<std::filesystem::path> icon_folder() {
  struct stat st {};
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // The runtime folder is used only when it is an absolute path to a directory owned by the
  // effective user with no group or other permission bits (mode & 077 == 0). Otherwise the data
  // folder's icons subfolder is used, and nullopt is returned when there is no data folder either.
  if (runtime && runtime[0] == '/' && ::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 077) == 0)
    return std::filesystem::path(runtime) / "orvantis-screen-icons";
  if (auto data = global::data_dir()) return *data / "icons";
  return std::nullopt;
}

// The tray indicator without the library's fallback. With no StatusNotifier host the library shows
// a GtkStatusIcon instead, and that path reads past the end of the array that
// gtk_icon_theme_get_search_path returns (AddressSanitizer reports it). Without a host the
// application runs window-only, as README ("Window, tray and quitting") describes; a host that
// appears later still gets the indicator, since the library keeps watching for one.
struct WindowOnlyIndicator {
  // The parent instance has to be the first member so GObject can use a pointer to this struct as
  // an AppIndicator.
  AppIndicator parent;
};
struct WindowOnlyIndicatorClass {
  AppIndicatorClass parent_class;
};
// Defines window_only_indicator_get_type and expects the _class_init and _init functions that
// follow; class_init clears the class's fallback hook.
G_DEFINE_TYPE(WindowOnlyIndicator, window_only_indicator, APP_INDICATOR_TYPE)
void window_only_indicator_class_init(WindowOnlyIndicatorClass* klass) { klass->parent_class.fallback = nullptr; }
void window_only_indicator_init(WindowOnlyIndicator*) {}

// app_indicator_new_with_path for the indicator above.
AppIndicator* new_window_only_indicator(const char* id, const char* icon_name, const char* theme_path) {
  // Built with g_object_new so the instance has the subclass type and therefore the cleared
  // fallback; the properties are the ones the constructor would take.
  return APP_INDICATOR(g_object_new(window_only_indicator_get_type(), "id", id, "category", "ApplicationStatus",
                                    "icon-name", icon_name, "icon-theme-path", theme_path, nullptr));
}

// The interface's page background (#111111): the windows and their web views paint it until the
// page draws, so a start never flashes GTK's light default.
constexpr GdkRGBA kPageBackground{17 / 255.0, 17 / 255.0, 17 / 255.0, 1.0};

void apply_dark_theme() {
  // Native dialogs (message boxes, file choosers) follow the interface's dark look.
  if (GtkSettings* settings = gtk_settings_get_default())
    g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
  // The provider applies to the whole screen, so every window given the app-page-window class in
  // create_window paints #111111. The screen holds its own reference, so ours is released at once.
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window.app-page-window { background-color: #111111; }", -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

// The web view's storage (local storage with the consent flag, caches, cookies) under the user's
// data and cache folders, in folders only the user can enter. Same places as WebKit's defaults, so
// what earlier runs stored is kept.
std::string private_web_folder(const char* base) {
  // The folder is named after the program, with orvantis-screen when GLib has no program name;
  // e.g. base ~/.local/share and program foo give ~/.local/share/foo.
  std::filesystem::path dir = std::filesystem::path(base) / (g_get_prgname() ? g_get_prgname() : "orvantis-screen");
  std::error_code ec;
  // A folder that cannot be made is only logged; its path is still returned and handed to WebKit.
  if (!utils::create_private_dirs(dir, ec)) {
    log_warning("web storage folder " + dir.string() + ": " + ec.message());
    return dir.string();
  }
  struct stat st {};
  // An existing folder of ours that group or others can enter is narrowed to 0700. lstat keeps a
  // symlink at this path from being followed, and a folder owned by another user is left alone.
  if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
    ::chmod(dir.c_str(), 0700);
  return dir.string();
}

class GtkShellImpl;

// One toplevel and its view. windows_ owns it through unique_ptr, so its address stays fixed while
// it is handed to signal handlers and posted lambdas as user data.
struct Win {
  GtkShellImpl* shell = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  // What show_window or hide_window last asked for, read from any thread by is_window_visible. It
  // is set before the GTK call is posted, so it can run ahead of the window's real state.
  std::atomic<bool> visible{false};
  // True only when the window got an RGBA visual on a composited screen; it decides whether the
  // view's background may be clear.
  bool rgba = false;
  // The drags over the view (GTK thread only): each one's URI list as WebKit's own data requests
  // deliver it while the pointer moves, and a drop that waits for that list, at its own point, for
  // as long as the drag lasts.
  DragWatch drops;
};

// Runs a script of ours in the view's page; nothing comes back from it.
void run_page_script(WebKitWebView* view, const std::string& script) {
  // With no cancellable and no callback, the script's result and any error are dropped.
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

namespace file_drop {

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

// True when the drag's source offers text/uri-list among its targets, i.e. the drag can deliver
// file URIs.
bool offers_uri_list(GdkDragContext* context) {
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
  return false;
}

// Sends the page the drop's local paths and point; the page queues them when the point lies on
// its drop zone. WebKit still delivers its own drop event to the page, which never navigates.
void send(Win* w, const app::DropToSend& drop) {
  // Page coordinates are widget pixels divided by the zoom level: a drop at (300, 150) with zoom
  // 1.5 is sent as (200, 100). A zoom of zero or less counts as 1.
  const double zoom = webkit_web_view_get_zoom_level(w->view);
  const double scale = zoom > 0 ? zoom : 1.0;
  const std::string payload =
      app::file_drop_payload(app::read_uri_list(drop.uris), drop.at.x / scale, drop.at.y / scale);
  run_page_script(w->view, app::dispatch_script("file-drop", payload));
}

void on_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint,
                      gpointer user) {
  auto* w = static_cast<Win*>(user);
  // Only the uri-list target is taken; data WebKit requested in other formats passes by untouched.
  if (!data || gtk_selection_data_get_target(data) != uri_list_atom()) return;
  const guchar* bytes = gtk_selection_data_get_data(data);
  const gint length = gtk_selection_data_get_length(data);
  std::string uris;
  // A zero or negative length, or no bytes, leaves the list empty, and it is handed on empty.
  if (length > 0 && bytes) uris.assign(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
  // The tracker returns a drop only when this list completes one that was already waiting for it.
  if (auto waited = w->drops.data(G_OBJECT(context), std::move(uris))) send(w, *waited);
}

// Runs before WebKit's own handler and lets it go on (FALSE). When the list has not arrived yet
// (WebKit asked for it when the drag entered), it is sent on arrival with this drop's point, whatever
// other drags dropped meanwhile.
gboolean on_drop(GtkWidget*, GdkDragContext* context, gint x, gint y, guint, gpointer user) {
  auto* w = static_cast<Win*>(user);
  const app::DropPoint at{static_cast<double>(x), static_cast<double>(y)};
  // A result here means the list had already arrived; otherwise the tracker keeps the drop until
  // on_data_received brings the list.
  if (auto now = w->drops.drop(G_OBJECT(context), offers_uri_list(context), at)) send(w, *now);
  return FALSE;
}

}  // namespace file_drop

// A page's call is answered once, on the GTK thread, by a script that hands the page the reply's
// text under the call's id. No script value is made for an answer: WebKit lets go of a message's
// script context about 10 s after the last message, and a value made for a late answer (a file
// chooser, a message box) could be the last hold on an engine that then tears itself down while
// the value is still in use.
struct PendingCall {
  std::string id;
  // Set by the first answer. exchange turns any later answer for the same call into a no-op,
  // whichever thread it comes from.
  std::atomic<bool> answered{false};
};

class GtkShellImpl : public platform::AppHandle, public app::PluginHost, public app::SetupOps {
 public:
  // References to main's argc and argv, so gtk_init_check can strip GTK's own options from them.
  GtkShellImpl(int& argc, char**& argv) : argc_(argc), argv_(argv) {}

  // --- build -------------------------------------------------------------------------------------

  lib::Status build(const app::AppContext& ctx, std::shared_ptr<GtkShellImpl> self) {
    // Held weakly so the shell does not keep itself alive; run locks it to give app::init_app a
    // shared pointer.
    self_ = self;
    context_ = ctx;
    // The building thread becomes the GTK thread, and open_file_dialog refuses to block it.
    main_thread_ = std::this_thread::get_id();
    // GTK has to be initialised before any pixbuf, widget or WebKit object below is made.
    if (!gtk_init_check(&argc_, &argv_)) return lib::fail("cannot open the display");
    csp_ = app::content_security_policy(*context_.assets, APP_TRANSLATION_SERVER);
    bridge_ = std::make_unique<app::Bridge>(context_.config, *this, app::dispatcher_command_runner());
    // ORVANTIS_TEST_TITLE_LOG names a file that receives "<label>\t<page title>" on every title
    // change (the GUI tests read pages through it); ORVANTIS_DEVTOOLS enables the web inspector.
    title_log_ = std::getenv("ORVANTIS_TEST_TITLE_LOG") ? std::getenv("ORVANTIS_TEST_TITLE_LOG") : "";

    icon_ = load_icon();
    // Windows with no icon of their own show this one.
    if (icon_) gtk_window_set_default_icon(icon_);
    apply_dark_theme();

    std::string data_folder = private_web_folder(g_get_user_data_dir());
    std::string cache_folder = private_web_folder(g_get_user_cache_dir());
    WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
        "base-data-directory", data_folder.c_str(), "base-cache-directory", cache_folder.c_str(), nullptr);
    // The web context keeps its own reference to the data manager, so ours is dropped right after.
    web_context_ = webkit_web_context_new_with_website_data_manager(data_manager);
    g_object_unref(data_manager);
    // Every app: URL of every view in this context is answered by on_app_request; `this` is its
    // user data and has to outlive the context.
    webkit_web_context_register_uri_scheme(web_context_, "app", &GtkShellImpl::on_app_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    // The app: origin counts as secure and may use CORS, so its pages can use APIs and requests
    // limited to secure origins.
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");

    // Windows stay hidden until show_window, but each one starts loading its page here.
    for (const auto& wc : context_.config.windows) create_window(wc);
    return {};
  }

  app::RunOutcome run(std::vector<std::string> args) {
    args_ = std::move(args);
    // Setup is posted so it runs inside the loop once gtk_main starts. A failure prints the error,
    // records Failed and quits the loop, so run returns Failed.
    post_main([this] {
      if (auto st = app::init_app(self_.lock(), args_, *this); !st.ok()) {
        std::fprintf(stderr, "error while running the setup hook: %s\n", st.error().c_str());
        outcome_ = app::RunOutcome::Failed;
        gtk_main_quit();
      }
    });
    // Set before gtk_main so open_file_dialog, called from another thread, knows a loop will pick
    // up its posted dialog.
    running_ = true;
    gtk_main();
    running_ = false;
    // Exit unless run_event or a failed setup recorded another outcome.
    return outcome_;
  }

  void second_instance(app::InstanceMessage message) {
    // The arguments move into the closure and are handled on the GTK thread.
    post_main([this, args = std::move(message.args)] { app::on_single_instance(*this, args); });
  }

  // --- AppHandle ---------------------------------------------------------------------------------

  void emit(std::string_view event, std::string payload_json) override {
    // The script is built on the caller's thread and then run in every window's page on the GTK
    // thread.
    std::string script = app::dispatch_script(event, payload_json);
    post_main([this, script = std::move(script)] {
      for (auto& [label, w] : windows_) run_page_script(w->view, script);
    });
  }
  bool window_exists(std::string_view label) override { return find(label) != nullptr; }
  void show_window(std::string_view label) override {
    Win* w = find(label);
    if (!w) return;
    // The flag changes at once, before GTK shows the window.
    w->visible = true;
    post_main([w] { gtk_widget_show(w->window); });
  }
  void hide_window(std::string_view label) override {
    Win* w = find(label);
    if (!w) return;
    w->visible = false;
    post_main([w] { gtk_widget_hide(w->window); });
  }
  void focus_window(std::string_view label) override {
    Win* w = find(label);
    if (!w) return;
    post_main([w] {
      // A hidden window is not raised; focusing only works on one already shown.
      if (gtk_widget_get_visible(w->window)) gtk_window_present(GTK_WINDOW(w->window));
    });
  }
  void center_window(std::string_view label) override {
    Win* w = find(label);
    if (!w) return;
    post_main([w] { center(w); });
  }
  std::optional<bool> is_window_visible(std::string_view label) override {
    Win* w = find(label);
    if (!w) return std::nullopt;
    return w->visible.load();
  }
  void set_window_shadow(std::string_view label, bool) override {
    // Undecorated windows carry no shadow on this desktop; nothing to switch.
  }
  void style_pair_confirm_window() override {
    Win* w = find("pair-confirm");
    if (!w) return;
    post_main([w] {
      // Only a window with an RGBA visual can show through; otherwise the background stays opaque.
      if (!w->rgba) return;
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(w->view, &clear);
      gtk_widget_queue_draw(w->window);
    });
  }
  void set_activation_policy(ActivationPolicy policy) override { policy_ = policy; }

  std::vector<std::string> open_file_dialog(const FileDialogOptions& options) override {
    // Blocking the GTK thread here would stall the very loop that has to show the dialog, so such
    // calls get no paths.
    if (std::this_thread::get_id() == main_thread_) {
      log_warning("file dialog requested on the shell's own thread; refused");
      return {};
    }
    // Without a running loop the posted dialog would never answer and fut.get() would wait
    // forever.
    if (!running_) return {};
    // std::function needs a copyable callable, so the promise travels in a shared_ptr.
    auto done = std::make_shared<std::promise<std::vector<std::string>>>();
    auto fut = done->get_future();
    post_main([this, options, done] {
      dialog_open("main", options, [done](std::optional<std::vector<std::string>> paths) {
        // A cancelled dialog comes back as an empty list.
        done->set_value(paths.value_or(std::vector<std::string>{}));
      });
    });
    return fut.get();
  }

  void request_exit(int code) override {
    // Handled on the GTK thread; the code is the event's third field.
    post_main([this, code] { run_event({app::RunEvent::Kind::ExitRequested, {}, code}); });
  }
  void request_restart() override {
    post_main([this] { run_event({app::RunEvent::Kind::RestartRequested, {}, std::nullopt}); });
  }

  // --- PluginHost --------------------------------------------------------------------------------

  void dialog_open(std::string_view label, const FileDialogOptions& options,
                   std::function<void(std::optional<std::vector<std::string>>)> done) override {
    // A parent window that is missing or hidden is not used, and the dialog opens without one.
    Win* parent = find(label);
    GtkFileChooserAction action =
        options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        options.title.empty() ? nullptr : options.title.c_str(),
        parent && gtk_widget_get_visible(parent->window) ? GTK_WINDOW(parent->window) : nullptr, action, nullptr,
        nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_file_chooser_set_select_multiple(chooser, options.multiple);
    for (const auto& f : options.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      // Each extension becomes a glob: png gives *.png.
      for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      gtk_file_chooser_add_filter(chooser, filter);
    }
    if (!options.default_path.empty()) {
      std::error_code ec;
      // An existing folder opens the chooser in it. Any other path, including a file not yet made
      // or one whose check failed, is preselected as a file name.
      if (std::filesystem::is_directory(options.default_path, ec)) {
        gtk_file_chooser_set_current_folder(chooser, options.default_path.c_str());
      } else {
        gtk_file_chooser_set_filename(chooser, options.default_path.c_str());
      }
    }
    // The native dialog is modal.
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    // The callback lives on the heap until the response handler takes it back into a unique_ptr,
    // which frees it after the call.
    auto* boxed = new std::function<void(std::optional<std::vector<std::string>>)>(std::move(done));
    g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                       std::unique_ptr<std::function<void(std::optional<std::vector<std::string>>)>> cb(
                           static_cast<std::function<void(std::optional<std::vector<std::string>>)>*>(data));
                       std::optional<std::vector<std::string>> paths;
                       // Only Accept yields paths; cancelling or closing gives nullopt.
                       if (response == GTK_RESPONSE_ACCEPT) {
                         paths.emplace();
                         GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                         for (GSList* it = files; it; it = it->next) {
                           // Each file name is copied into a std::string and then freed;
                           // g_slist_free frees the list cells.
                           paths->emplace_back(static_cast<char*>(it->data));
                           g_free(it->data);
                         }
                         g_slist_free(files);
                       }
                       (*cb)(std::move(paths));
                       // Drops the reference gtk_file_chooser_native_new returned; the dialog
                       // object lives until its answer.
                       g_object_unref(dialog);
                     }),
                     boxed);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  }

  void dialog_message(std::string_view label, const std::string& text, const std::string& title,
                      const std::string& kind, const std::string& ok_label, std::function<void()> done) override {
    Win* parent = find(label);
    // Any kind other than error or warning shows as information.
    GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                          : kind == "warning" ? GTK_MESSAGE_WARNING
                                              : GTK_MESSAGE_INFO;
    // The text goes through "%s", so a % in it is shown, not read as a format.
    GtkWidget* dialog =
        gtk_message_dialog_new(parent && gtk_widget_get_visible(parent->window) ? GTK_WINDOW(parent->window) : nullptr,
                               GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_NONE, "%s", text.c_str());
    // The button speaks the interface's language (the page passes its text); an underscore in it
    // is shown, not taken as a mnemonic.
    std::string button = ok_label.empty() ? std::string("OK") : ok_label;
    std::string escaped;
    // e.g. Save_all becomes Save__all.
    for (char c : button) escaped += c == '_' ? std::string("__") : std::string(1, c);
    gtk_dialog_add_button(GTK_DIALOG(dialog), escaped.c_str(), GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    // A dialog given no title shows the product name.
    const std::string& shown_title = title.empty() ? context_.config.product_name : title;
    gtk_window_set_title(GTK_WINDOW(dialog), shown_title.c_str());
    // Wide enough for the whole title in the title bar (its buttons and margins included).
    PangoLayout* layout = gtk_widget_create_pango_layout(dialog, shown_title.c_str());
    PangoAttrList* attrs = pango_attr_list_new();
    pango_attr_list_insert(attrs, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
    pango_layout_set_attributes(layout, attrs);
    pango_attr_list_unref(attrs);
    int title_width = 0, title_height = 0;
    pango_layout_get_pixel_size(layout, &title_width, &title_height);
    g_object_unref(layout);
    // A bold title 250 px wide gives a width of 410 (250 + 160); short titles keep the minimum of
    // 360.
    gtk_window_set_default_size(GTK_WINDOW(dialog), std::max(360, title_width + 160), -1);
    auto* boxed = new std::function<void()>(std::move(done));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
                       std::unique_ptr<std::function<void()>> cb(static_cast<std::function<void()>*>(data));
                       // The dialog is destroyed before done runs, and the callback is freed once
                       // the handler returns.
                       gtk_widget_destroy(GTK_WIDGET(d));
                       (*cb)();
                     }),
                     boxed);
    gtk_widget_show(dialog);
  }

  // --- SetupOps ----------------------------------------------------------------------------------

  lib::Status create_tray_menu(const std::vector<app::TrayItem>& items) override {
    menu_ = gtk_menu_new();
    if (!menu_) return lib::fail("cannot create the tray menu");
    // Takes the floating reference, so menu_ is ours and stays alive whether or not an indicator
    // holds it.
    g_object_ref_sink(menu_);
    for (const auto& item : items) {
      GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
      // A failed item leaves the items before it in menu_.
      if (!mi) return lib::fail("cannot create the menu item " + item.id);
      auto* id = new std::string(item.id);
      // The menu item owns its id string and deletes it when the item is finalized.
      g_object_set_data_full(G_OBJECT(mi), "item-id", id, [](gpointer p) { delete static_cast<std::string*>(p); });
      g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* m, gpointer self) {
                         auto* id = static_cast<std::string*>(g_object_get_data(G_OBJECT(m), "item-id"));
                         // this is passed raw, so the shell has to outlive the menu.
                         app::on_tray_item(*static_cast<GtkShellImpl*>(self), *id);
                       }),
                       this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), mi);
    }
    gtk_widget_show_all(menu_);
    return {};
  }

  lib::Status make_pair_confirm_transparent() override {
    Win* w = find("pair-confirm");
    // A missing pair-confirm window is not an error.
    if (!w) return {};
    if (!w->rgba) {
      log_warning("no compositor or RGBA visual: the pair-confirm window stays opaque");
      return {};
    }
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
    return {};
  }

  void install_close_handlers() override {
    for (auto& [label, w] : windows_) {
      // A TRUE result stops GTK's default close; when on_close_requested returns true the window
      // stays open.
      g_signal_connect(w->window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         auto* win = static_cast<Win*>(data);
                         return app::on_close_requested(*win->shell, win->label) ? TRUE : FALSE;
                       }),
                       w.get());
    }
  }

  // The built-in PNG is written as orvantis-screen.png into a private folder that serves as the
  // indicator's icon theme path.
  lib::Status build_tray_icon() override {
    if (context_.window_icon_png.empty()) return lib::fail("no default window icon for the tray");
    std::string icon_name = "orvantis-screen";
    std::string theme_path;
    if (auto dir = icon_folder()) {
      std::error_code ec;
      if (utils::create_private_dirs(*dir, ec)) {
        try {
          // Write failures are logged, and the tray falls back to a theme icon.
          utils::atomic_write(*dir / (icon_name + ".png"), context_.window_icon_png);
          theme_path = dir->string();
        } catch (const std::exception& e) {
          log_warning(std::string("tray icon file not written: ") + e.what());
        }
      }
    }
    // With no file written, the desktop's input-keyboard icon is shown instead.
    if (theme_path.empty()) icon_name = "input-keyboard";
    indicator_ = new_window_only_indicator("orvantis-screen", icon_name.c_str(),
                                           theme_path.empty() ? nullptr : theme_path.c_str());
    if (!indicator_) return lib::fail("cannot create the tray icon");
    // No title. The indicator exports the application's name when it has no title of its own (an
    // empty one counts as none), so the application's name is empty; nothing else reads it (the
    // windows have titles of their own). Set once per process: a restart builds the tray again.
    static std::once_flag no_application_name;
    std::call_once(no_application_name, [] { g_set_application_name(""); });
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    // Expects create_tray_menu to have run first; menu_ is the menu it built.
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    return {};
  }

 private:
  Win* find(std::string_view label) {
    // The label is copied because the map's comparator takes only std::string.
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second.get();
  }

  // Decodes the built-in PNG and returns null on any failure. The loader owns its pixbuf, so an
  // extra reference is taken before the loader is released; the caller holds that reference.
  GdkPixbuf* load_icon() {
    if (context_.window_icon_png.empty()) return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return nullptr;
    GdkPixbuf* pixbuf = nullptr;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(context_.window_icon_png.data()),
                                context_.window_icon_png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
      if (pixbuf) g_object_ref(pixbuf);
    }
    g_object_unref(loader);
    return pixbuf;
  }

  static void center(Win* w) {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = nullptr;
    // Prefers the monitor the window is on, then the primary monitor, then the first one.
    if (GdkWindow* gw = gtk_widget_get_window(w->window)) monitor = gdk_display_get_monitor_at_window(display, gw);
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
    // A 1920x1080 work area at (0, 0) and an 800x600 window give (560, 240); a window larger than
    // the area is placed at the area's corner, since negative offsets become 0.
    gtk_window_move(GTK_WINDOW(w->window), area.x + std::max(0, (area.width - width) / 2),
                    area.y + std::max(0, (area.height - height) / 2));
  }

  void create_window(const app::WindowConfig& wc) {
    auto w = std::make_unique<Win>();
    w->shell = this;
    w->label = wc.label;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    w->window = window;
    gtk_window_set_title(GTK_WINDOW(window), wc.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(wc.width), static_cast<int>(wc.height));
    gtk_window_set_resizable(GTK_WINDOW(window), wc.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), wc.decorations);
    gtk_window_set_keep_above(GTK_WINDOW(window), wc.always_on_top);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), wc.skip_taskbar);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window), wc.skip_taskbar);
    // The main window always takes focus when mapped.
    gtk_window_set_focus_on_map(GTK_WINDOW(window), wc.focus || wc.label == "main");
    gtk_window_set_deletable(GTK_WINDOW(window), wc.closable);
    // A window that can neither be resized, maximized nor minimized is typed as a dialog.
    if (!wc.maximizable && !wc.minimizable && !wc.resizable)
      gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DIALOG);
    // The role carries the label, so the desktop can tell the windows apart.
    gtk_window_set_role(GTK_WINDOW(window), wc.label.c_str());
    if (icon_) gtk_window_set_icon(GTK_WINDOW(window), icon_);
    if (wc.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);

    if (wc.transparent) {
      GdkScreen* screen = gtk_widget_get_screen(window);
      GdkVisual* visual = gdk_screen_get_rgba_visual(screen);
      // Transparency needs both an RGBA visual and a compositor; without them the window stays
      // opaque.
      if (visual && gdk_screen_is_composited(screen)) {
        gtk_widget_set_visual(window, visual);
        gtk_widget_set_app_paintable(window, TRUE);
        // Clears the whole window to fully transparent with the SOURCE operator; FALSE lets the
        // view draw on top.
        g_signal_connect(window, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer) -> gboolean {
                           cairo_set_source_rgba(cr, 0, 0, 0, 0);
                           cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
                           cairo_paint(cr);
                           return FALSE;
                         }),
                         nullptr);
        w->rgba = true;
      }
    }
    // Without a compositor a transparent window cannot be; it is dark like the page instead.
    if (!w->rgba) gtk_style_context_add_class(gtk_widget_get_style_context(window), "app-page-window");

    w->ucm = webkit_user_content_manager_new();
    const char* allow[] = {"app://localhost/*", nullptr};
    std::string script = app::bridge_script(wc.label);
    // It runs at document start in the top frame, so the bridge exists before the page's own
    // scripts.
    WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(w->ucm, user_script);
    webkit_user_script_unref(user_script);
    // The signal's detail is the handler name the page posts to, and it has to match
    // app::kBridgeHandlerName for messages to arrive.
    g_signal_connect(w->ucm, "script-message-received::appBridge", G_CALLBACK(&GtkShellImpl::on_message), w.get());
    webkit_user_content_manager_register_script_message_handler(w->ucm, app::kBridgeHandlerName);

    // Every view shares the one web context, and with it the app: scheme and storage, but each has
    // its own content manager.
    w->view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager", w->ucm, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, std::getenv("ORVANTIS_DEVTOOLS") != nullptr);
    // With a title log set, console output goes to stdout too.
    if (!title_log_.empty()) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    if (w->rgba) {
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(w->view, &clear);
    } else {
      webkit_web_view_set_background_color(w->view, &kPageBackground);
    }
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(&GtkShellImpl::on_decide_policy), w.get());
    if (wc.label == "main") {
      // Only the main window takes file drops.
      g_signal_connect(w->view, "drag-data-received", G_CALLBACK(&file_drop::on_data_received), w.get());
      g_signal_connect(w->view, "drag-drop", G_CALLBACK(&file_drop::on_drop), w.get());
    }
    g_signal_connect(
        w->view, "create",
        G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }), nullptr);
    g_signal_connect(w->view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
                       // A crashed or killed web process is reloaded in place.
                       log_warning("web process ended; reloading the page");
                       webkit_web_view_reload(view);
                     }),
                     nullptr);
    if (!title_log_.empty())
      g_signal_connect(w->view, "notify::title", G_CALLBACK(+[](GObject* obj, GParamSpec*, gpointer data) {
                         auto* win = static_cast<Win*>(data);
                         const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(obj));
                         // The file is opened for appending on each title change.
                         std::ofstream out(win->shell->title_log_, std::ios::app);
                         out << win->label << '\t' << (title ? title : "") << '\n';
                       }),
                       w.get());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(w->view));
    gtk_widget_show(GTK_WIDGET(w->view));
    // The URL is the app origin, then "/", then the configured page.
    std::string url = std::string(app::kAppOrigin) + "/" + wc.url;
    webkit_web_view_load_uri(w->view, url.c_str());
    windows_.emplace(wc.label, std::move(w));
  }

  void run_event(const app::RunEvent& event) {
    app::RunOutcome outcome = app::on_run_event(*this, event);
    // Other outcomes leave the loop running.
    if (outcome == app::RunOutcome::Exit || outcome == app::RunOutcome::Restart) {
      outcome_ = outcome;
      gtk_main_quit();
    }
  }

  // --- signal handlers ---------------------------------------------------------------------------

  static void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkShellImpl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto path = app::request_path(uri ? uri : "");
    const app::AssetEntry* entry = path ? app::resolve_asset(*self->context_.assets, *path) : nullptr;
    // A URL outside the app origin and an unknown asset both fail with NOT_FOUND.
    if (!entry) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    auto content = brotli_decode(entry->data, entry->size);
    if (!content) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "asset does not expand");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    gsize length = content->size();
    // The expanded content moves to the heap without a copy; the GBytes frees it when the stream
    // lets go.
    auto* owned = new std::string(std::move(*content));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
    g_object_unref(stream);
    // The type comes from the asset's path and also goes into the headers, with the CSP and
    // nosniff.
    std::string type = app::content_type_for(entry->path);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", self->csp_.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* win = static_cast<Win*>(data);
    GtkShellImpl* self = win->shell;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // Only string messages are read; the text jsc_value_to_string returns is freed on both exits.
    char* text = value && jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    std::optional<app::BridgeCall> call = text ? app::split_call(text) : std::nullopt;
    if (!call) {
      log_warning("bridge message without a call id from window " + win->label + "; not answered");
      g_free(text);
      return;
    }
    // Every copy of the answer shares this record, so only one reply ever reaches the page.
    auto pending = std::make_shared<PendingCall>();
    pending->id = call->id;
    app::ReplyFn answer = [win, pending](app::BridgeReply r) {
      if (pending->answered.exchange(true)) return;
      std::string script = app::reply_script(pending->id, app::reply_envelope(r.ok, r.body));
      // The answer can come from any thread, so the script is posted to the GTK thread.
      post_main([win, script = std::move(script)] { run_page_script(win->view, script); });
    };
    const char* page = webkit_web_view_get_uri(win->view);
    // The bridge sees the window's label and its current page URL with each call.
    self->bridge_->handle(win->label, page ? page : "", call->message, answer);
    g_free(text);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    // Responses are always accepted; only navigations are checked.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    auto* win = static_cast<Win*>(data);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri_c = webkit_uri_request_get_uri(request);
    std::string uri = uri_c ? uri_c : "";
    // Only a navigation action to an app: path is allowed; new-window requests and any other URL
    // are ignored.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && app::request_path(uri)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    // A link the user followed to the web opens in the browser, never in our window.
    if (app::is_openable_url(uri, win->shell->context_.config.opener_schemes) &&
        webkit_navigation_action_is_user_gesture(action)) {
      if (auto st = app::open_url(uri, win->shell->context_.config.opener_schemes); !st.ok()) log_warning(st.error());
    } else {
      log_warning("navigation refused: " + uri.substr(0, 200));
    }
    return TRUE;
  }

  int& argc_;
  char**& argv_;
  // Weak, so the shell does not hold itself alive; run locks it.
  std::weak_ptr<GtkShellImpl> self_;
  app::AppContext context_;
  std::thread::id main_thread_;
  std::string csp_;
  std::string title_log_;
  std::unique_ptr<app::Bridge> bridge_;
  GdkPixbuf* icon_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  // Labels map to windows in a std::map, so emit runs scripts in label order.
  std::map<std::string, std::unique_ptr<Win>> windows_;
  GtkWidget* menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  std::vector<std::string> args_;
  std::atomic<ActivationPolicy> policy_{ActivationPolicy::Accessory};
  // Read by open_file_dialog from other threads while run sets it.
  std::atomic<bool> running_{false};
  // Written only on the GTK thread, by failed setup or run_event; run returns it after gtk_main.
  app::RunOutcome outcome_ = app::RunOutcome::Exit;
};

class GtkShell : public app::Shell {
 public:
  // The implementation lives in a shared_ptr so build can give it a weak reference to itself.
  GtkShell(int& argc, char**& argv) : impl_(std::make_shared<GtkShellImpl>(argc, argv)) {}
  lib::Status build(const app::AppContext& context) override { return impl_->build(context, impl_); }
  app::RunOutcome run(std::vector<std::string> args) override { return impl_->run(std::move(args)); }
  void second_instance(app::InstanceMessage message) override { impl_->second_instance(std::move(message)); }

 private:
  std::shared_ptr<GtkShellImpl> impl_;
};

}  // namespace

void post_to_shell_thread(std::function<void()> fn) {
  // Always a queued source: invoking directly would run `fn` on the calling thread whenever the
  // loop does not hold the context (before gtk_main, after it returned), which is GTK off its thread.
  auto* boxed = new std::function<void()>(std::move(fn));
  GSource* source = g_idle_source_new();
  // Default priority puts the closure ahead of GTK's lower-priority idle work such as redraws.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Each closure runs once; the destroy notify then frees it, and it also frees one whose
        // source was never dispatched.
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  // Attached to the default main context, the one gtk_main runs; the context keeps its own
  // reference, so ours is dropped.
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

std::unique_ptr<app::Shell> make_gtk_shell(int& argc, char**& argv) { return std::make_unique<GtkShell>(argc, argv); }

}  // namespace platform::linux_shell
