// This computer's MLS device, as the application uses it: the device "desktop" in the directory
// mls of the application directory, and the groups of end-to-end encrypted topics, whose group
// ids are the topic ids.
//
// Every call opens the device for its own duration and releases it before returning, on every
// path (releasing moves the signature key into the installed signature vault). Calls are
// synchronous, take no lock of the application and may run on any task thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/crypto/device.h"
#include "vyr/crypto/group.h"
#include "vyr/util/result.h"

namespace vyr::e2e {

inline constexpr char kDesktopIdentity[] = "desktop";

// data_dir/mls.
std::string desktop_device_dir(const std::string& data_dir);

// Opens this computer's device, creating it with the identity "desktop" when the directory holds
// none. Fails with the encryption library's text unchanged. When a damaged device.json made the
// library replace the device (the file kept aside), the replacement is recorded (see
// replaced_device_file) and server.json, which names the old device, is kept aside as
// "server.json.old-device", so that asking to join registers the new one.
Result<crypto::MlsDevice> open_desktop_device(const std::string& data_dir,
                                              crypto::DeviceOptions options = {});

inline constexpr char kDeviceReplacedFileName[] = "device-replaced";

// The name of the kept-aside device file when this computer's device was replaced and the new
// one is not registered yet; nullopt otherwise.
std::optional<std::string> replaced_device_file(const std::string& data_dir);
// Forgets the replacement (called once the new device is registered).
void forget_replaced_device(const std::string& data_dir);

// True exactly when the device opened (it is never created here) and holds the group of
// `topic_id` as a member (a group this computer was removed from does not count). Every failure
// answers false and is not reported (device_key_fault and device_store_fault tell the failures
// that say nothing of the group).
bool in_topic_group(const std::string& data_dir, std::string_view topic_id,
                    crypto::DeviceOptions options = {});

// The topic's group's epoch and whether this computer is still in it; nullopt when there is no
// device or no such group.
std::optional<crypto::GroupStanding> topic_group_standing(const std::string& data_dir,
                                                          std::string_view topic_id,
                                                          crypto::DeviceOptions options = {});

// The epoch of the topic's group; nullopt when there is no device or no such group.
std::optional<uint64_t> topic_group_epoch(const std::string& data_dir, std::string_view topic_id,
                                          crypto::DeviceOptions options = {});

// Decrypts one application message for the topic's group with the device as it stands (never
// created here). Fails with the library's text (no device, no group, not decryptable).
Result<std::vector<uint8_t>> decrypt_topic_message(const std::string& data_dir,
                                                   std::string_view topic_id,
                                                   std::span<const uint8_t> message,
                                                   crypto::DeviceOptions options = {});

// Decrypts a message of the group's current epoch or an earlier one with one opening of the
// device; nullopt when the message is not an MLS message, or this computer is not in the group
// or is behind the message's epoch (only the commit log can help then).
std::optional<Result<std::vector<uint8_t>>> decrypt_without_log(const std::string& data_dir,
                                                                std::string_view topic_id,
                                                                std::span<const uint8_t> message,
                                                                crypto::DeviceOptions options = {});

// Why this computer's device store takes no write, as one sentence for the user that names the
// file and the reason: "This computer's encryption store <path> cannot be written (<reason>)."
// nullopt when it takes one, or when there is no store. For the answers of the commands whose
// device steps failed: without it they would read as an unreadable body, an empty catch-up or
// SQLite's bare text. Opens the store alone (not the device) and changes nothing.
std::optional<std::string> device_store_fault(const std::string& data_dir);

// Why this computer's device did not open for want of its signature key, which rests in the
// installed vault (the keyring) and was out of reach at its last load there, as one sentence for
// the user: "This computer's encryption key is in the keyring, which is locked: unlock it, then
// try again." or "..., which does not answer: try again once it does." nullopt when that load was
// answered, when it failed otherwise (a missing key stays an ordinary failure), and when there is
// no device. For the answers that would otherwise take the closed device for "not in the group":
// call it right after an open of the device failed. Reads device.json alone and asks the vault
// nothing.
std::optional<std::string> device_key_fault(const std::string& data_dir,
                                            crypto::DeviceOptions options = {});

// device_store_fault, else device_key_fault: why the device's steps could not be told or done.
std::optional<std::string> device_fault(const std::string& data_dir,
                                        crypto::DeviceOptions options = {});

// The epoch an MLS message names in its clear header (PrivateMessage or PublicMessage); nullopt
// for other messages and for bytes that do not begin like an MLS message.
std::optional<uint64_t> message_epoch(std::span<const uint8_t> message);

}  // namespace vyr::e2e
