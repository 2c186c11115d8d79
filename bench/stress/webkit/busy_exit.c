/* WebKitGTK alone, none of the program's code: a window whose page keeps
   its main thread busy in a script, and a UI process that ends 3 s after
   the start. See run.sh. */
#include <webkit2/webkit2.h>

static gboolean quit(gpointer window) {
  gtk_widget_destroy(GTK_WIDGET(window));
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_html(view, "<p>busy</p><script>setTimeout(() => { for (;;) {} }, 500)</script>", NULL);
  gtk_widget_show_all(window);
  g_timeout_add_seconds(3, quit, window);
  gtk_main();
  return 0;
}
