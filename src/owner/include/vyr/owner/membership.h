// End-to-end encrypted topics from this computer: its MLS device and the account's key-bearing
// devices, the publisher device and its group key, registration and pairing, key packages and
// adds, encrypted publishing, members, removal and revocation, group status and catch-up.
//
// A topic's MLS group has the topic id as its group id. Every device operation opens this
// computer's device ("desktop" in data_dir/mls) for one step and closes it again; no device
// operation or request runs with the AppData lock held.
//
// Callers: the IPC dispatcher (the commands, each on its own task) and the owner commands'
// encrypted road (desktop_encrypted_road).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/crypto/device.h"
#include "vyr/net/api.h"
#include "vyr/owner/owner.h"
#include "vyr/state/app_state.h"
#include "vyr/util/result.h"

namespace vyr::owner {

inline constexpr char kCipherSuiteName[] = "MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519";
inline constexpr char kBundleMagic[] = "VYRDEV01";
inline constexpr size_t kBundleMaxDeviceFile = 65536;
inline constexpr size_t kBundleMaxStore = 8388608;

// One row of GET /v1/me/devices.
struct AccountDevice {
  std::string device_id;
  std::string label;
  bool revoked = false;
};

// One row of a topic's roster.
struct GroupMember {
  std::string account_id;
  std::string device_id;
  std::string public_key;
};

// One pending key package of a topic.
struct PendingPackage {
  std::string device_id;
  std::string account_id;
  std::string package;
};

// The commit removing a leaf, as posted.
struct RemovedLeaf {
  std::string commit, group_info, ratchet_tree;  // base64
  uint64_t epoch = 0;
};

// --- this computer's device and the account-device API ---

// Afterwards the desktop device holds a group for the topic (made when missing).
Status ensure_topic_group(const std::string& data_dir, std::string_view topic_id,
                          crypto::DeviceOptions options = {});
// The epoch of the topic's group while this computer is in it, without ever creating the
// device; the library's text, or "this computer was removed from the group".
Result<uint64_t> local_group_epoch(const std::string& data_dir, std::string_view topic_id,
                                   crypto::DeviceOptions options = {});

ApiResult<std::vector<AccountDevice>> fetch_account_devices(const ApiContext& ctx);
ApiResult<std::string> register_device(const ApiContext& ctx, std::string_view public_key,
                                       std::string_view label);
ApiResult<bool> upload_key_package(const ApiContext& ctx, std::string_view topic_id,
                                   std::string_view device_id, std::string_view package);
struct AddCommit {
  uint64_t epoch = 0;
  std::string commit, welcome, group_info, ratchet_tree;  // base64
  std::string account_id, device_id;                      // the added device
};
ApiResult<bool> post_group_commit(const ApiContext& ctx, std::string_view topic_id,
                                  const AddCommit& add);

// --- the publisher device and its group key ---

// The GroupKeyBundle bytes: magic, u32 F, device.json, u32 S, device store (big-endian).
std::string build_group_key_bundle(std::string_view device_file, std::string_view store);
// Makes a publisher device for the topic, adds it to this computer's group, and exports it.
// The device (its private key included) is made in a folder of its own inside the private
// folder data_dir/mint (0700), locked while the mint runs and removed before it returns.
Result<EncryptedRoad::Publisher> mint_group_publisher(const ApiContext& ctx,
                                                      const std::string& topic_id,
                                                      const std::string& data_dir,
                                                      crypto::DeviceOptions options = {});
inline constexpr char kMintFolderName[] = "mint";
// Removes what mints that ended without cleaning up (a kill, a crash) left in data_dir/mint:
// every entry no running mint holds locked. Never blocks. The number of entries removed. For
// start-up, before any command runs.
int remove_interrupted_mints(const std::string& data_dir);
// The real encrypted road of the owner commands.
EncryptedRoad desktop_encrypted_road();

// --- registration and pairing (server.json) ---

std::string server_json_path(const std::string& data_dir);
// The device id of server.json: "register this device first" when it is missing; a file that is
// not JSON or has no device_id text is kept aside as damaged (one WARN) and its fault returned;
// one this process may not read is left in place and named with the reason and the mend.
// Registering and asking to join refuse before any request while it cannot be read.
Result<std::string> read_server_device_id(const std::string& data_dir);
// Creates the desktop device when missing, then replaces server.json (flushed) with the id,
// compactly plus one line feed.
Status write_server_device_id(const std::string& data_dir, std::string_view device_id);
// The device's public key in lowercase hexadecimal (the device is made when absent), or the
// open's text; a key the keyring keeps out of reach (locked, no answer) is named as such.
Result<std::string> local_device_public_key(const std::string& data_dir,
                                            crypto::DeviceOptions options = {});

Result<std::string> owner_mls_register(AppState& state);
Result<std::string> owner_mls_begin_pair(AppState& state);
Result<std::string> owner_mls_complete_pair(AppState& state, std::string_view code);

// --- key packages and adds ---

// A new key package of the device in base64; fails as local_device_public_key.
Result<std::string> new_key_package_b64(const std::string& data_dir,
                                        crypto::DeviceOptions options = {});
ApiResult<std::vector<PendingPackage>> list_pending_packages(const ApiContext& ctx,
                                                             std::string_view topic_id);
Result<std::string> owner_mls_upload_kp(AppState& state, std::string_view topic_id);
Result<std::string> owner_mls_ask(AppState& state, std::string_view topic_id);
Result<std::string> owner_mls_pending(AppState& state, std::string_view topic_id);
// Adds the device to the topic's group: null, or (success or error) led by what became of an
// earlier change of the group that was decided since its answer.
Result<std::string> owner_mls_add(AppState& state, std::string_view topic_id,
                                  std::string_view device_id, std::string_view account_id);

// --- publishing ---

struct PublishInput {
  std::string topic_id, title, body, body_type, return_url, preview;
};
Result<std::string> owner_publish(AppState& state, const PublishInput& in);

// --- members, removal and revocation ---

ApiResult<std::vector<GroupMember>> list_topic_members(const ApiContext& ctx,
                                                       std::string_view topic_id);
// Removes the member's leaf from the topic's group: the commit is staged, posted, and merged
// here only once the service took it. The new epoch, or the failed step's text.
Result<uint64_t> remove_group_member(const ApiContext& ctx, const std::string& data_dir,
                                     std::string_view topic_id, const GroupMember& member,
                                     crypto::DeviceOptions options = {});
ApiResult<bool> post_remove_commit(const ApiContext& ctx, std::string_view topic_id,
                                   const RemovedLeaf& leaf, std::string_view account_id,
                                   std::string_view device_id);
Result<std::string> owner_mls_members(AppState& state, std::string_view topic_id);
// Removes the device's leaf; answers as owner_mls_add.
Result<std::string> owner_mls_remove(AppState& state, std::string_view topic_id,
                                     std::string_view device_id);
Result<std::string> owner_mls_revoke_device(AppState& state, std::string_view device_id);
Result<std::string> owner_mls_device_keys(AppState& state);

// --- group status and catch-up ---

// The crypto.epoch of a stored envelope when it is a non-negative JSON integer.
std::optional<uint64_t> envelope_crypto_epoch(const Envelope& envelope);
std::string commit_count_text(uint64_t n);
std::optional<uint64_t> server_epoch(AppState& state, std::string_view topic_id);
// The group status; while an earlier change of the group, decided since its answer, waits to
// be told, its lead begins with what became of it and a catch-up is offered.
Result<std::string> mls_group_status(AppState& state, std::string_view topic_id);
// The user's catch-up. A group change of this computer that the topic's log does not decide
// (neither it nor another commit at its epoch) is sent again here, the very same request, and
// the note says what became of it; so it does of one decided before (at start-up, a body open
// or the next change). A change another change beat makes the note not good. Blocks.
Result<std::string> owner_mls_catchup(AppState& state, std::string_view topic_id);
// At start-up: settles every group change this computer staged against the topic's log, so a
// stop between the service taking a commit and its merge here is repaired (and a commit that
// another commit of the same epoch replaced is dropped). Sends nothing: a change the log does
// not decide stays for the user's catch-up. Does nothing when signed out. Blocks; for the
// start task.
void settle_staged_group_changes(AppState& state);

}  // namespace vyr::owner
