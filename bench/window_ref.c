/* The reference for bench/window's first paint: the smallest WebKitGTK
 * window that shows the page, loaded from its files on disk, with the
 * engine's defaults. Like the client's -snapshot it writes the window's
 * picture to a PNG a fixed delay after the load has finished, and quits.
 *   window_ref PAGE.html OUT.png DELAY_MS
 * Built by bench/window with the system's compiler. */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <stdlib.h>

static const char *out;
static guint delay;

static void shot(GObject *src, GAsyncResult *res, gpointer data) {
  (void)data;
  cairo_surface_t *s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, NULL);
  if (s) {
    cairo_surface_write_to_png(s, out);
    cairo_surface_destroy(s);
  }
  gtk_main_quit();
}

static gboolean due(gpointer web) {
  webkit_web_view_get_snapshot(web, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, NULL, shot, NULL);
  return G_SOURCE_REMOVE;
}

static void loaded(WebKitWebView *web, WebKitLoadEvent ev, gpointer data) {
  (void)data;
  if (ev == WEBKIT_LOAD_FINISHED) g_timeout_add(delay, due, web);
}

int main(int argc, char **argv) {
  if (argc != 4) return 2;
  gtk_init(&argc, &argv);
  out = argv[2];
  delay = (guint)atoi(argv[3]);
  GtkWidget *win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 480, 860);
  GtkWidget *web = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(win), web);
  g_signal_connect(web, "load-changed", G_CALLBACK(loaded), NULL);
  gchar *uri = g_filename_to_uri(argv[1], NULL, NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(web), uri);
  g_free(uri);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
