// The installation's anonymous device key: minted by the service on first start (POST
// /v1/devices), merged into the account once someone signs in (POST /v1/me/merge), and used to
// tell the service the follows of a signed-out computer (PUT /v1/devices/me/subscriptions).
// Every step here is a background step: it logs its own failures and never fails its caller;
// the service's "device_merged" is a normal outcome and is never logged.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vyr/account/follows.h"
#include "vyr/state/app_state.h"
#include "vyr/util/json.h"
#include "vyr/util/result.h"

namespace vyr::account {

// POST /v1/devices. Absent keys read as ""; a key twice fails.
struct DeviceCreated {
  std::string device_id;
  std::string device_key;
};
const json::Schema<DeviceCreated>& json_schema(const DeviceCreated*);

// POST /v1/me/merge. Only the follows are used.
struct MergeResult {
  std::vector<Follow> subscriptions;
  std::string device_id;
  std::string account_id;
};
const json::Schema<MergeResult>& json_schema(const MergeResult*);

// The normalised key when `stored` is a well-shaped "vyr_dk_" token; nullopt otherwise.
std::optional<std::string> device_key_from(std::string_view stored);

// With no usable key stored: mints one, keeps it (credential store "vyr_dk", AppData,
// config.json), then pushes the device follows. With a key: nothing. While the stored key could
// not be read (AppData::unread): nothing but one WARN line; the key is taken up later.
void ensure_device_key(const std::shared_ptr<AppState>& state);

// Merges this device into the signed-in account and applies the account's follows, keeping the
// preferences changed here and not yet sent. Without a session or a key: nothing.
void merge_device(const std::shared_ptr<AppState>& state);

// Tells the service what a signed-out computer follows, with the device key as bearer. Does
// nothing while a session of token shape is held or without a usable key.
void push_device_follows(const std::shared_ptr<AppState>& state);

// The device_key command: the normalised key as a JSON string, or "unauthorized".
Result<std::string> device_key(AppState& state);

}  // namespace vyr::account
