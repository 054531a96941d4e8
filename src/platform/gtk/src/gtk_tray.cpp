// The tray icon and its menu.
#include "gtk_backend.h"

namespace vyr::platform::gtk_backend {

std::string GtkBackend::write_icon() {
  if (opts_.icon_png.empty()) return {};
  // AppIndicator takes icons by name from a theme folder, so the packaged icon is put into a
  // private folder of this process for its lifetime, held by a lock for as long as it runs. The
  // folders of instances killed before they could remove theirs hold no lock and go first.
  const char* runtime = g_get_user_runtime_dir();
  const std::string parent = runtime ? runtime : g_get_tmp_dir();
  (void)remove_unheld_folders(parent, "vyr-icons-");
  auto held = HeldFolder::make(parent, "vyr-icons-" + std::to_string(getpid()));
  if (!held.ok()) return {};
  const std::string dir = held->path();
  icon_hold_.emplace(std::move(held).value());
  icon_dir_ = dir;
  std::ofstream f(dir + "/vyr-tray.png", std::ios::binary | std::ios::trunc);
  f.write(opts_.icon_png.data(), static_cast<std::streamsize>(opts_.icon_png.size()));
  if (!f) return {};
  return dir;
}

Status GtkBackend::set_menu(const std::vector<MenuEntry>& entries) {
  if (!indicator_) {
    std::string dir = write_icon();
    indicator_ = app_indicator_new("vyr", "vyr-tray", APP_INDICATOR_CATEGORY_COMMUNICATIONS);
    if (!indicator_) return err("cannot create the tray icon");
    if (!dir.empty()) app_indicator_set_icon_theme_path(indicator_, dir.c_str());
    app_indicator_set_icon_full(indicator_, "vyr-tray", "Vyr");
    app_indicator_set_title(indicator_, "Vyr");
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  }
  // Same shape: update texts and states in place. Otherwise the items of the one menu are
  // replaced; the menu object itself is never swapped (that would register the icon anew).
  bool same_shape = entries.size() == menu_entries_.size();
  for (size_t i = 0; same_shape && i < entries.size(); ++i)
    same_shape = entries[i].separator == menu_entries_[i].separator;
  if (!same_shape) {
    for (GtkWidget* w : menu_items_) gtk_container_remove(GTK_CONTAINER(menu_), w);
    menu_items_.clear();
    for (const auto& e : entries) {
      GtkWidget* w;
      if (e.separator) {
        w = gtk_separator_menu_item_new();
      } else {
        w = gtk_menu_item_new_with_label("");
        g_signal_connect(w, "activate", G_CALLBACK((+[](GtkMenuItem* item, gpointer self) {
                           auto* b = static_cast<GtkBackend*>(self);
                           const char* id = static_cast<const char*>(
                               g_object_get_data(G_OBJECT(item), "vyr-id"));
                           if (id && b->select_handler_) b->select_handler_(id);
                         })),
                         this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
      gtk_widget_show(w);
      menu_items_.push_back(w);
    }
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].separator) continue;
    GtkWidget* w = menu_items_[i];
    g_object_set_data_full(G_OBJECT(w), "vyr-id", g_strdup(entries[i].id.c_str()), g_free);
    gtk_menu_item_set_label(GTK_MENU_ITEM(w), entries[i].text.c_str());
    gtk_widget_set_sensitive(w, entries[i].enabled);
  }
  menu_entries_ = entries;
  return ok_status();
}

}  // namespace vyr::platform::gtk_backend
