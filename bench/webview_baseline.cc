// webview_baseline: the yardstick for the window's costs. A bare GTK3
// window of the host's default size holding one WebKitWebView that loads
// the page given, and nothing else: no application object, no bus, no
// plug-ins. Prints "page loaded" when the page's load finishes; closing the
// window hides it, as the host's does, so that it can be measured hidden.
//
//   webview_baseline PAGE.html [--host-settings]
//
// --host-settings gives the view the host's WebKit settings, so that what
// the host adds on top of GTK and WebKit can be told from what the settings
// save. Main thread only.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <clocale>
#include <cstdio>
#include <cstring>

#include "linux/web_view_settings.h"

namespace {

// The host's window size (MainFlutterWindow's default).
constexpr int kWidth = 1024;
constexpr int kHeight = 720;

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) {
    std::printf("page loaded\n");
    std::fflush(stdout);
  }
}

gboolean onDelete(GtkWidget* window, GdkEvent*, gpointer) {
  gtk_widget_hide(window);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: webview_baseline PAGE.html [--host-settings]\n");
    return 2;
  }
  const bool hostSettings =
      argc > 2 && std::strcmp(argv[2], "--host-settings") == 0;
  if (hostSettings) zen::applyHostWebKitEnvironment();
  gtk_init(&argc, &argv);
  if (hostSettings)
    zen::applyHostWebContextSettings(webkit_web_context_get_default());
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), hostSettings
                                               ? "Baseline with host settings"
                                               : "Baseline");
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  g_signal_connect(window, "delete-event", G_CALLBACK(onDelete), nullptr);
  GtkWidget* view = webkit_web_view_new();
  if (hostSettings) zen::applyHostWebViewSettings(WEBKIT_WEB_VIEW(view));
  g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  gchar* uri = g_filename_to_uri(argv[1], nullptr, nullptr);
  if (!uri) {
    std::fprintf(stderr, "webview_baseline: %s is not an absolute path\n",
                 argv[1]);
    return 2;
  }
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  g_free(uri);
  gtk_main();
  return 0;
}
