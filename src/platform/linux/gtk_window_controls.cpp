// The GTK backend's main window, its web view, and the display queries the page may use.
#include <malloc.h>

#include "core/log.h"
#include "core/text.h"
#include "platform/linux/gtk_shell.h"
#include "platform/linux/web_process_environment.h"
#include "platform/linux/webview_schemes.h"

namespace tq::platform {
namespace {

// Lower-cases the name first, so "Adwaita-dark", "Adwaita:dark" and "ADWAITA-DARK" count as dark,
// while "Adwaita" and "Darkness" do not.
bool ends_with_dark(std::string_view theme) {
    const std::string name = text::ascii_lower(theme);
    return name.ends_with("-dark") || name.ends_with(":dark");
}

// Null on a display without a default seat; callers treat null as having no pointer.
GdkDevice* pointer_of(GdkDisplay* display) {
    GdkSeat* seat = gdk_display_get_default_seat(display);
    return seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
}

// Turns logical units into physical pixels: at scale 2, (10, 20, 800, 600) becomes (20, 40, 1600,
// 1200).
lib::Rect rectangle(int x, int y, int width, int height, int scale) {
    return {x * scale, y * scale, width * scale, height * scale};
}

// The memory stream reads the string's buffer in place, with no destroy function. The decode is
// synchronous, so the string outlives it. Undecodable data gives null, and the error is discarded.
GdkPixbuf* pixbuf_from_png(const std::string& png) {
    g_autoptr(GInputStream) stream =
        g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
    return gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
}

// The signal handlers below get the backend as user data and read its handlers at signal time, not
// a copy.
const lib::WindowHandlers& handlers_of(gpointer backend) { return static_cast<GtkBackend*>(backend)->handlers(); }

// Only navigation and new-window decisions are judged here. Returning FALSE for any other type,
// such as responses, leaves it to WebKit. A request proceeds only when a navigation handler exists
// and returns true for the URI, whether it asks for a new window, and whether a user gesture
// caused it. A null URI or a missing handler ignores the request. TRUE marks the decision as made.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer backend) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    const auto& navigate = handlers_of(backend).navigation;
    if (uri != nullptr && navigate &&
        navigate(uri, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION,
                 webkit_navigation_action_is_user_gesture(action))) {
        webkit_policy_decision_use(decision);
    } else {
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

// A one-shot timeout. malloc_trim(0) hands free memory from the heaps back to the system, keeping
// no extra padding.
gboolean return_freed_memory(gpointer) {
    ::malloc_trim(0);
    return G_SOURCE_REMOVE;
}

// Events before LOAD_FINISHED are left alone. The disconnect matches this function together with
// null data, exactly as create_window connected it, so the trim is scheduled only once per view,
// and the separate load_changed connection stays.
void first_page_loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    // Start-up leaves freed memory in the allocator's heaps (the page's first requests,
    // the features' set-up), which it would keep all day; a few seconds after the page
    // loaded, that work is over.
    g_timeout_add_seconds(5, return_freed_memory, nullptr);
    g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(first_page_loaded), nullptr);
}

// A page load that fails leaves the page that was shown; the log says why.
gboolean load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
    log::program()->warn("window: loading {} failed: {}", uri != nullptr ? uri : "",
                                           error != nullptr ? error->message : "");
    // FALSE does not claim the failure, so the signal continues to any other handler.
    return FALSE;
}

// Only the started and finished events reach the handlers; committed and redirected events are
// dropped.
void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer backend) {
    const auto& handlers = handlers_of(backend);
    if (event == WEBKIT_LOAD_STARTED && handlers.load_started) handlers.load_started();
    if (event == WEBKIT_LOAD_FINISHED && handlers.load_finished) handlers.load_finished();
}

// TRUE stops GTK's default delete handling, so the close button never destroys the window. The
// close_requested handler decides what happens; without one, closing does nothing.
gboolean close_requested(GtkWidget*, GdkEvent*, gpointer backend) {
    if (const auto& close = handlers_of(backend).close_requested) close();
    return TRUE;
}

// FALSE lets the configure event go on to GTK's own handling after the handler is told.
gboolean configured(GtkWidget*, GdkEvent*, gpointer backend) {
    if (const auto& configured = handlers_of(backend).configured) configured();
    return FALSE;
}

#ifdef TQ_AUTOMATION
// Every automation request for a new web view gets the existing view, so a session drives the main
// window instead of opening another.
WebKitWebView* automation_view(WebKitAutomationSession*, gpointer view) { return WEBKIT_WEB_VIEW(view); }

// The application info is reference-counted and the session keeps its own, so it is unreferenced
// right after being set. The view passed as data goes on to create-web-view.
void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
    auto* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "tessavel-quorvan");
    webkit_application_info_set_version(info, 0, 1, 61);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), view);
}

void automation_closed(WebKitWebView*, gpointer backend) {
    if (const auto& closed = handlers_of(backend).automation_closed) closed();
}
#endif

} // namespace

// GDK reports geometry in logical units, so each value is multiplied by the scale. A 1920x1080
// monitor at x 1920 with scale 2 becomes x 3840 and 3840x2160. A null model name becomes empty.
lib::Monitor describe_monitor(GdkMonitor* monitor) {
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    const char* model = gdk_monitor_get_model(monitor);
    return {model != nullptr ? model : "",
            {area.x * scale, area.y * scale, area.width * scale, area.height * scale},
            scale,
            gdk_monitor_is_primary(monitor) == TRUE};
}

// An empty or undecodable icon fails the call before any WebKit object exists. Handlers are stored
// before any signal is connected, because the callbacks read them through the backend. m_window
// and m_view are set last, so has_window turns true only once the build is complete.
Result<void> GtkBackend::create_window(const lib::WindowSetup& setup, const lib::Commands& commands,
                                       lib::WindowHandlers handlers) {
    // g_autoptr holds the decoder's reference and set_tray_icon takes its own, so after the call
    // only the backend's reference remains.
    g_autoptr(GdkPixbuf) icon = setup.icon_png.empty() ? nullptr : pixbuf_from_png(setup.icon_png);
    if (icon == nullptr) return fail("app icon");
    set_tray_icon(icon);
    m_handlers = std::move(handlers);

    // Applies only in software mode. The FALSE overwrite flag keeps a value already present in the
    // environment.
    if (m_rendering == Rendering::Software) {
        // Painted in software, the page arrives as finished bitmaps; WebKit's DMA-BUF
        // renderer, which the window process otherwise sets up with a GL stack for
        // composited frames, would cost about 5 MiB for nothing. WebKit reads it in
        // this process at times of its own choosing, so it stays set.
        g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
    }
    // The web process starts with the view or its first load.
    ScopedEnvironment tuning(javascript_tuning);
    // Schemes are registered on the context before the view exists, so the first load can already
    // use them.
    WebKitWebContext* context = webkit_web_context_new();
    register_schemes(context, commands);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "is-controlled-by-automation", setup.automation, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    // Software mode also stops WebKit from using hardware acceleration in the view, matching the
    // renderer choice above.
    if (m_rendering == Rendering::Software) {
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    // Pages cannot open windows on their own; other new-window requests still reach decide_policy.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(first_page_loaded), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), this);
    g_signal_connect(view, "load-failed", G_CALLBACK(load_failed), nullptr);

    auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window, setup.title.c_str());
    gtk_window_set_default_size(window, setup.width, setup.height);
    // Zero-initialised so that only the minimum fields matter, as GDK_HINT_MIN_SIZE says.
    GdkGeometry minimum{};
    minimum.min_width = setup.min_width;
    minimum.min_height = setup.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &minimum, GDK_HINT_MIN_SIZE);
    gtk_window_set_icon(window, m_icon);
    gtk_widget_set_name(GTK_WIDGET(window), setup.name.c_str());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "delete-event", G_CALLBACK(close_requested), this);
    g_signal_connect(window, "configure-event", G_CALLBACK(configured), this);
    // Shows the view only; the window stays hidden until show_window or present_window.
    gtk_widget_show_all(GTK_WIDGET(view));

#ifdef TQ_AUTOMATION
    // Needs both the TQ_AUTOMATION build and setup.automation; the view was already created with
    // is-controlled-by-automation from the same flag.
    if (setup.automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(automation_started), view);
        g_signal_connect(view, "close", G_CALLBACK(automation_closed), this);
    }
#endif
    m_window = window;
    m_view = view;
    return {};
}

// Uses the same environment scope as create_window, since this load may be the one that starts the
// web process.
void GtkBackend::load(const std::string& url) {
    ScopedEnvironment tuning(javascript_tuning);
    webkit_web_view_load_uri(m_view, url.c_str());
}

// Passes no world, source URI, cancellable or callback, so the result and any script error are
// dropped. The explicit length covers the whole string.
void GtkBackend::evaluate(const std::string& script) {
    webkit_web_view_evaluate_javascript(m_view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

// Before the window is realised there is no GdkWindow, and a zero state leaves maximized,
// fullscreen and minimized false. Position and size are GTK's logical values; the scale factor
// travels with them so describe_window can convert.
lib::WindowFrame GtkBackend::frame() {
    GtkWidget* widget = GTK_WIDGET(m_window);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    const GdkWindowState state = gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState(0);
    lib::WindowFrame frame;
    gtk_window_get_position(m_window, &frame.x, &frame.y);
    gtk_window_get_size(m_window, &frame.width, &frame.height);
    frame.scale_factor = gtk_widget_get_scale_factor(widget);
    frame.visible = gtk_widget_get_visible(widget) == TRUE;
    frame.maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    frame.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    frame.minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    frame.decorated = gtk_window_get_decorated(m_window) == TRUE;
    return frame;
}

void GtkBackend::show_window() { gtk_widget_show_all(GTK_WIDGET(m_window)); }

void GtkBackend::hide_window() { gtk_widget_hide(GTK_WIDGET(m_window)); }

// Deiconify, then show, then present, so a minimized or a hidden window both come to the front.
void GtkBackend::present_window() {
    gtk_window_deiconify(m_window);
    gtk_widget_show(GTK_WIDGET(m_window));
    gtk_window_present(m_window);
}

// These are requests to the window manager, which may adjust them.
void GtkBackend::resize_window(int width, int height) { gtk_window_resize(m_window, width, height); }

void GtkBackend::move_window(int x, int y) { gtk_window_move(m_window, x, y); }

void GtkBackend::set_maximized(bool maximized) {
    if (maximized) gtk_window_maximize(m_window);
    else gtk_window_unmaximize(m_window);
}

void GtkBackend::set_fullscreen(bool fullscreen) {
    if (fullscreen) gtk_window_fullscreen(m_window);
    else gtk_window_unfullscreen(m_window);
}

void GtkBackend::set_decorated(bool decorated) { gtk_window_set_decorated(m_window, decorated); }

// Logical geometry, not scaled to physical pixels as describe_monitor does.
std::vector<lib::Rect> GtkBackend::monitor_areas() {
    std::vector<lib::Rect> areas;
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(m_window));
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkRectangle area;
        gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
        areas.push_back({area.x, area.y, area.width, area.height});
    }
    return areas;
}

// When mapped, the result is the monitor the window is on. Otherwise it is the one under the
// window's centre from its last known position and size: at (100, 50), 800x600, that point is
// (500, 350). There is no result when no monitor covers the point. The area stays logical and
// comes with its scale factor.
std::optional<lib::MonitorArea> GtkBackend::window_monitor() {
    GtkWidget* widget = GTK_WIDGET(m_window);
    GdkDisplay* display = gtk_widget_get_display(widget);
    GdkMonitor* monitor = nullptr;
    if (GdkWindow* gdk = gtk_widget_get_window(widget); gdk != nullptr && gtk_widget_get_mapped(widget)) {
        monitor = gdk_display_get_monitor_at_window(display, gdk);
    } else {
        int x = 0, y = 0, width = 0, height = 0;
        gtk_window_get_position(m_window, &x, &y);
        gtk_window_get_size(m_window, &width, &height);
        monitor = gdk_display_get_monitor_at_point(display, x + width / 2, y + height / 2);
    }
    if (monitor == nullptr) return std::nullopt;
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    return lib::MonitorArea{{area.x, area.y, area.width, area.height}, gdk_monitor_get_scale_factor(monitor)};
}

// outer starts as the inner frame and takes the frame extents, decorations included, once the
// window is realised. When it is not realised, here is null, which no monitor pointer equals, so
// current_monitor stays unset. Both rectangles are scaled by the window's own scale factor.
lib::WindowInfo GtkBackend::describe_window() {
    GtkWidget* widget = GTK_WIDGET(m_window);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    const lib::WindowFrame now = frame();
    // With the decorations, where the window manager has drawn them.
    GdkRectangle outer{now.x, now.y, now.width, now.height};
    if (gdk != nullptr) gdk_window_get_frame_extents(gdk, &outer);
    lib::WindowInfo described;
    GdkDisplay* display = gtk_widget_get_display(widget);
    GdkMonitor* here = gdk != nullptr ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        auto entry = describe_monitor(monitor);
        if (monitor == here) described.current_monitor = entry;
        described.monitors.push_back(std::move(entry));
    }
    described.title = gtk_window_get_title(m_window) != nullptr ? gtk_window_get_title(m_window) : "";
    described.scale_factor = now.scale_factor;
    described.inner = rectangle(now.x, now.y, now.width, now.height, now.scale_factor);
    described.outer = rectangle(outer.x, outer.y, outer.width, outer.height, now.scale_factor);
    described.visible = now.visible;
    described.focused = gtk_window_is_active(m_window) == TRUE;
    described.maximized = now.maximized;
    described.minimized = now.minimized;
    described.fullscreen = now.fullscreen;
    described.decorated = now.decorated;
    described.resizable = gtk_window_get_resizable(m_window) == TRUE;
    return described;
}

// Starts from the pointer's current root position with the primary button and the current time;
// the window manager then moves the window with the pointer.
Result<void> GtkBackend::begin_move_drag() {
    GdkDevice* pointer = pointer_of(gtk_widget_get_display(GTK_WIDGET(m_window)));
    if (pointer == nullptr) return fail("there is no pointer to drag with");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(m_window, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
    return {};
}

// Reads only the application's preference flag. Without default settings, as before GTK starts,
// there is no answer.
std::optional<bool> GtkBackend::prefers_dark() {
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr) return std::nullopt;
    gboolean prefers_dark = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefers_dark, nullptr);
    return prefers_dark == TRUE;
}

void GtkBackend::set_prefers_dark(bool dark) {
    // The web view follows the toolkit's preference for the page's colour scheme.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

// Also true when only the theme name says dark: with the flag off and theme "Adwaita-dark" the
// result is true. g_autofree frees the name.
std::optional<bool> GtkBackend::theme_is_dark() {
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr) return std::nullopt;
    gboolean prefers_dark = FALSE;
    g_autofree char* name = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefers_dark, "gtk-theme-name", &name, nullptr);
    return prefers_dark == TRUE || (name != nullptr && ends_with_dark(name));
}

// Scales the pointer's logical position by the monitor under it, or by 1 when there is none: (300,
// 200) on a scale-2 monitor gives (600, 400).
std::optional<lib::Point> GtkBackend::pointer_position() {
    GdkDisplay* display = gdk_display_get_default();
    GdkDevice* pointer = display != nullptr ? pointer_of(display) : nullptr;
    if (pointer == nullptr) return std::nullopt;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
    const int scale = monitor != nullptr ? gdk_monitor_get_scale_factor(monitor) : 1;
    return lib::Point{x * scale, y * scale};
}

// No answer only without a default display. Zero monitors give an empty list, and each entry is in
// physical pixels in the display's order.
std::optional<std::vector<lib::Monitor>> GtkBackend::monitors() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return std::nullopt;
    std::vector<lib::Monitor> monitors;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        monitors.push_back(describe_monitor(gdk_display_get_monitor(display, i)));
    }
    return monitors;
}

} // namespace tq::platform
