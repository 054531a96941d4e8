// Desktop notifications.
#include "gtk_backend.h"

namespace vyr::platform::gtk_backend {

// Initialises libnotify on the first call only, then builds one notification from the toast, sends
// it and drops the local reference whether or not sending succeeded.
Status GtkBackend::show(const Toast& toast) {
  if (!notify_ready_) {
    // On failure notify_ready_ stays false, so the next toast tries again.
    if (!notify_init("Vyr")) return err("notifications unavailable");
    notify_ready_ = true;
    GList* caps = notify_get_server_caps();
    // Server capabilities are read once; markup_ decides whether text is escaped.
    for (GList* c = caps; c; c = c->next)
      if (std::strcmp(static_cast<const char*>(c->data), "body-markup") == 0) markup_ = true;
    g_list_free_full(caps, g_free);
  }
  // Lines join with newlines: {"a","b"} gives "a\nb". No lines give an empty body, passed as null.
  std::string body;
  for (const auto& l : toast.lines) {
    if (!body.empty()) body += "\n";
    body += l;
  }
  // A server that reads markup must see our texts as plain text.
  auto esc = [this](const std::string& s) {
    if (!markup_) return s;
    char* e = g_markup_escape_text(s.c_str(), -1);
    std::string out = e;
    g_free(e);
    return out;
  };
  NotifyNotification* n = notify_notification_new(
      toast.title.c_str(), body.empty() ? nullptr : esc(body).c_str(), nullptr);
  notify_notification_set_app_name(n, "Vyr");
  notify_notification_set_hint(n, "desktop-entry", g_variant_new_string("app.quolen.vyr"));
  // With sound, a named theme sound is requested; otherwise the server is asked to stay silent.
  if (toast.sound) {
    notify_notification_set_hint(n, "sound-name", g_variant_new_string("message-new-instant"));
  } else {
    notify_notification_set_hint(n, "suppress-sound", g_variant_new_boolean(TRUE));
  }
  // Any urgency other than critical or low maps to normal.
  notify_notification_set_urgency(n, toast.urgency == Urgency::kCritical ? NOTIFY_URGENCY_CRITICAL
                                     : toast.urgency == Urgency::kLow    ? NOTIFY_URGENCY_LOW
                                                                         : NOTIFY_URGENCY_NORMAL);
  GError* e = nullptr;
  gboolean ok = notify_notification_show(n, &e);
  g_object_unref(n);
  // gerror_text frees e and falls back to a fixed text when there is no error message.
  if (!ok) return err(gerror_text(e, "notification refused"));
  return ok_status();
}

}  // namespace vyr::platform::gtk_backend
