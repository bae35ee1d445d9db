// The baseline for the window's footprint: one GTK window of the main window's size with
// one WebKitGTK view showing a local page, and nothing else.
// usage: bench_bare_window <page.html> [--software]
//   --software  paints in software as the program does where only software GL exists:
//               WebKit's accelerated compositing off, and with it the DMA-BUF renderer
//               that would only show composited frames; and GTK's GL off, as the
//               program does when painting in software.
#include <cstdio>
#include <cstring>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    std::printf("bare: page loaded\n");
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <page.html> [--software]\n", argv[0]);
        return 2;
    }
    const bool software = argc > 2 && std::strcmp(argv[2], "--software") == 0;
    if (software) {
        g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
        g_setenv("GDK_GL", "disable", FALSE);
    }
    gtk_init(&argc, &argv);

    WebKitWebContext* context = webkit_web_context_new();
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
    if (software) {
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    gchar* uri = g_filename_to_uri(argv[1], nullptr, nullptr);
    if (uri == nullptr) {
        std::fprintf(stderr, "bare: not an absolute path: %s\n", argv[1]);
        return 2;
    }
    webkit_web_view_load_uri(view, uri);
    g_free(uri);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
