#include "vyr/app/single_instance.h"

#include <gio/gio.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>

namespace vyr::app {

namespace {

std::string object_path_of(const std::string& id) {
  std::string path = "/" + id;
  for (char& c : path) {
    if (c == '.') c = '/';
  }
  return path;
}

std::string gerror_text(GError* e) {
  std::string t = e && e->message ? e->message : "unknown error";
  if (e) g_error_free(e);
  return t;
}

}  // namespace

std::string instance_bus_name(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path p =
      std::filesystem::weakly_canonical(std::filesystem::absolute(dir, ec), ec);
  const std::string text = ec ? dir : p.lexically_normal().string();
  // FNV-1a: the same folder gives the same name in every build and version of the app.
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return std::string("app.quolen.vyr.f") + hex;
}

bool raise_running_instance(const std::string& dir) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  const std::string id = instance_bus_name(dir);
  GVariantBuilder platform_data;
  g_variant_builder_init(&platform_data, G_VARIANT_TYPE("a{sv}"));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, id.c_str(), object_path_of(id).c_str(), "org.gtk.Application", "Activate",
      g_variant_new("(a{sv})", &platform_data), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000,
      nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

std::string serve_instance_requests(const std::string& dir, std::function<void()> on_raise) {
  const std::string id = instance_bus_name(dir);
  // Only the bus side of GApplication is used: GTK's own main loop runs the default context
  // on which the requests arrive, and the application is never run or released.
  GApplication* gapp = g_application_new(id.c_str(), static_cast<GApplicationFlags>(0));
  GError* error = nullptr;
  if (!g_application_register(gapp, nullptr, &error)) {
    g_object_unref(gapp);
    return gerror_text(error);
  }
  if (g_application_get_is_remote(gapp)) {
    g_object_unref(gapp);
    return "the name " + id + " is held by another process";
  }
  auto* handler = new std::function<void()>(std::move(on_raise));
  g_signal_connect_data(
      gapp, "activate",
      G_CALLBACK(+[](GApplication*, gpointer fn) { (*static_cast<std::function<void()>*>(fn))(); }),
      handler, +[](gpointer fn, GClosure*) { delete static_cast<std::function<void()>*>(fn); },
      static_cast<GConnectFlags>(0));
  // Kept for the life of the process: the name stays ours until it exits.
  return {};
}

}  // namespace vyr::app
