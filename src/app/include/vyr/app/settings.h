// Settings commands: the settings as the UI sees them (tokens only as "set" and a hint), and
// save_config, which sets the two service bases, the legacy topic id and the API token at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/app/app.h"
#include "vyr/config/config.h"
#include "vyr/platform/credential_store.h"
#include "vyr/state/app_state.h"
#include "vyr/util/result.h"

namespace vyr::app {

struct SubscriptionView {
  std::string topic_id;
  std::string local_alias;
  bool muted = false;
  bool hidden = false;
  int loudness = 3;
  std::string digest;  // "off", "hourly" or "daily"
  bool token_set = false;
  std::string token_hint;
};

// Fields in the order of their JSON keys.
struct ConfigView {
  std::string http_base;
  std::string ws_base;
  std::string topic_id;
  bool token_set = false;
  std::string token_hint;
  std::vector<SubscriptionView> subscriptions;
  bool group_by_run = false;
  bool dnd = false;
  bool preview_on_lock = false;
  bool keep_unfollowed = false;
  bool diagnostics = true;
  bool session_set = false;
  std::string account_email;
  bool device_set = false;
  std::string display_name;
  std::string settings_generation;  // what a save of the page must name to be taken
  std::string app_version = "0.2.3";
};

// The canonical text of a stored digest mode: "hourly" or "daily" (trimmed, ASCII case
// ignored), else "off".
std::string digest_mode_text(std::string_view stored);

// `store`, or when it is empty a store whose every entry is out of reach (the view then shows no
// per-topic token). The fallback lives for the whole process.
platform::CredentialStore& credential_store_or_none(
    const std::shared_ptr<platform::CredentialStore>& store);

// The view of `data`. REQUIRES: the caller holds the AppData lock. Reads the credential store
// once per subscription (its "topic:" entry).
ConfigView config_view(const AppData& data, platform::CredentialStore& store);

// The view as compact JSON, keys in declaration order.
std::string config_view_json(const ConfigView& view);

// The command bodies.
Result<std::string> get_config(AppState& state);
Result<std::string> save_config(const std::shared_ptr<AppState>& state,
                                const std::string& http_base, const std::string& ws_base,
                                const std::string& topic_id, const std::string& token);

}  // namespace vyr::app
