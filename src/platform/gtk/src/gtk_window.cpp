// The window: showing, hiding, focus, attention, and events to the page.
#include "gtk_backend.h"

namespace vyr::platform::gtk_backend {

Status GtkBackend::show_window() {
  if (!window_) return err("no window");
  gtk_widget_show(window_);
  return ok_status();
}
Status GtkBackend::hide_window() {
  if (!window_) return err("no window");
  gtk_widget_hide(window_);
  return ok_status();
}
Status GtkBackend::unminimize() {
  if (!window_) return err("no window");
  gtk_window_deiconify(GTK_WINDOW(window_));
  return ok_status();
}
Status GtkBackend::focus_window() {
  if (!window_) return err("no window");
  gtk_window_present(GTK_WINDOW(window_));
  return ok_status();
}
Status GtkBackend::set_taskbar_visible(bool visible) {
  if (!window_) return err("no window");
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), visible ? FALSE : TRUE);
  return ok_status();
}
Status GtkBackend::request_attention(AttentionKind kind) {
  if (!window_) return err("no window");
  if (attention_timer_) {
    g_source_remove(attention_timer_);
    attention_timer_ = 0;
  }
  gtk_window_set_urgency_hint(GTK_WINDOW(window_), kind == AttentionKind::kStop ? FALSE : TRUE);
  if (kind == AttentionKind::kInformational) {
    // "A few flashes": the hint is dropped again after a short while.
    attention_timer_ = g_timeout_add_seconds(
        4,
        +[](gpointer self) -> gboolean {
          auto* b = static_cast<GtkBackend*>(self);
          b->attention_timer_ = 0;
          gtk_window_set_urgency_hint(GTK_WINDOW(b->window_), FALSE);
          return G_SOURCE_REMOVE;
        },
        this);
  }
  return ok_status();
}
Result<bool> GtkBackend::window_visible() const {
  if (!window_) return err("no window");
  return gtk_widget_get_visible(window_) != FALSE;
}

Status GtkBackend::emit(const std::string& event, const std::string& payload_json) {
  if (stopped_) return err("event loop has ended");
  auto send = [this, event, payload_json] {
    const char* cur = webkit_web_view_get_uri(view_);
    if (!cur || !is_app_uri(cur)) return;  // events are for our own pages only
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "name", "s", event.c_str());
    g_variant_dict_insert(&dict, "payload", "s", payload_json.c_str());
    // The arguments are ours to release: WebKit does not release what it is handed, floating or
    // not, and each event's payload (the whole inbox) would stay for the life of the process.
    GVariant* arguments = g_variant_ref_sink(g_variant_dict_end(&dict));
    webkit_web_view_call_async_javascript_function(
        view_, "if (window.__vyrDeliver) window.__vyrDeliver(name, payload); return true;", -1,
        arguments, nullptr, nullptr, nullptr,
        +[](GObject* o, GAsyncResult* r, gpointer) {
          GError* e = nullptr;
          JSCValue* v =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(o), r, &e);
          if (v) g_object_unref(v);
          if (e) g_error_free(e);
        },
        nullptr);
    g_variant_unref(arguments);
  };
  if (on_main_thread()) {
    send();
  } else if (!post(send)) {
    return err("event loop has ended");
  }
  return ok_status();
}

}  // namespace vyr::platform::gtk_backend
