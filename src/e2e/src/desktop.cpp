/*
 * The helpers behind desktop.h each open the device in data_dir/mls through the crypto layer, ask
 * one thing of it and let it go out of scope before returning. open_desktop_device counts the
 * device files kept aside as damaged before and after opening; a rise means the library replaced
 * the device, which is recorded in "device-replaced" until forget_replaced_device removes it. The
 * fault helpers inspect only the store file and device.json, never the opened device.
 * message_epoch reads just the clear header of an MLS message, so decrypt_without_log can compare
 * the message's epoch with the group's before opening anything.
 */
#include "vyr/e2e/desktop.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "vyr/util/file.h"
#include "vyr/util/log.h"
#include "vyr/util/text.h"

#include "vyr/crypto/group.h"
#include "vyr/crypto/signature_blob.h"
#include "vyr/mls/codec.h"
#include "vyr/mls/framing.h"
#include "vyr/mls/storage.h"

namespace vyr::e2e {

std::string desktop_device_dir(const std::string& data_dir) { return data_dir + "/mls"; }

std::optional<std::string> device_store_fault(const std::string& data_dir) {
  const std::string path = desktop_device_dir(data_dir) + "/" + crypto::kStoreFileName;
  struct stat st;
  // Only a missing path means there is no store; any other lstat failure falls through, so
  // open_existing reports the real reason in the sentence.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  auto store = mls::Store::open_existing(path);
  // A store that does not open at all is itself the reason it takes no write.
  Status written = store.ok() ? (*store)->check_writable() : Status(std::move(store).take_error());
  if (written.ok()) return std::nullopt;
  std::string why = written.error();
  // The storage's texts begin with the file; the sentence names it once.
  if (why.starts_with(path + ": ")) why.erase(0, path.size() + 2);
  return "This computer's encryption store " + path + " cannot be written (" + why + ").";
}

std::optional<std::string> device_key_fault(const std::string& data_dir,
                                            crypto::DeviceOptions options) {
  auto file = read_file(desktop_device_dir(data_dir) + "/" + crypto::kDeviceFileName);
  // An unreadable or absent device.json means there is no device, so there is no key to speak of.
  if (!file.ok() || !file->has_value()) return std::nullopt;
  // The vault's name of the key is the public key as device.json writes it.
  auto name = crypto::parse_device_public_key(**file);
  if (!name.ok()) return std::nullopt;
  auto vault = crypto::vault_of(options.vault_slot);
  // When the options' slot yields no vault, no fault is named.
  if (!vault) return std::nullopt;
  const auto why = vault->out_of_reach(*name);
  // No reason means the last load in the vault was answered or failed some other way, which stays
  // an ordinary failure.
  if (!why) return std::nullopt;
  const std::string lead = "This computer's encryption key is in the keyring, which ";
  switch (*why) {
    case crypto::VaultOutOfReach::kLocked:
      return lead + "is locked: unlock it, then try again.";
    case crypto::VaultOutOfReach::kNoAnswer:
      // kNoAnswer falls through to the shared sentence after the switch, which also covers any
      // value the switch does not name.
      break;
  }
  return lead + "does not answer: try again once it does.";
}

std::optional<std::string> device_fault(const std::string& data_dir,
                                        crypto::DeviceOptions options) {
  if (auto fault = device_store_fault(data_dir)) return fault;
  return device_key_fault(data_dir, std::move(options));
}

namespace {

// The newest device file kept aside as damaged, and how many there are.
std::pair<size_t, std::string> damaged_device_files(const std::string& dir) {
  // A directory that is missing or cannot be listed gives {0, ""}. A listing error midway stops
  // the loop with the counts gathered so far.
  std::pair<size_t, std::string> out{0, ""};
  std::error_code ec;
  const std::string prefix = std::string(crypto::kDeviceFileName) + ".damaged-";
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    ++out.first;
    // The greatest name in plain string order is taken as the newest.
    if (name > out.second) out.second = name;
  }
  return out;
}

}  // namespace

Result<crypto::MlsDevice> open_desktop_device(const std::string& data_dir,
                                              crypto::DeviceOptions options) {
  const std::string dir = desktop_device_dir(data_dir);
  // Counting before the open separates a file put aside during this open from ones kept aside
  // earlier: for example, 2 before and 3 after means this open replaced the device.
  const size_t before = damaged_device_files(dir).first;
  auto device = crypto::open_or_create_device(dir, kDesktopIdentity, options);
  // A failed open returns the library's text unchanged and records nothing.
  if (!device.ok()) return device;
  if (const auto [after, newest] = damaged_device_files(dir); after > before) {
    // A new device with a new key: the service knows only the old one, so this computer must
    // register again and ask to be added to its topics again. The record says so until then.
    std::error_code ec;
    const std::string server = dir + "/server.json";
    if (std::filesystem::exists(server, ec))
      std::filesystem::rename(server, server + ".old-device", ec);
    // The record holds the newest damaged file's name and a line feed, which replaced_device_file
    // trims away.
    if (Status s =
            replace_file(dir + "/" + kDeviceReplacedFileName, newest + "\n", Durability::kDurable);
        !s.ok())
      log_warn("Could not record that this computer's encryption device was replaced: " +
               s.error());
    else
      log_warn(
          "This computer's encryption device was replaced; it must ask to join its "
          "encrypted topics again.");
  }
  return device;
}

std::optional<std::string> replaced_device_file(const std::string& data_dir) {
  auto bytes = read_file(desktop_device_dir(data_dir) + "/" + kDeviceReplacedFileName);
  if (!bytes.ok() || !bytes->has_value()) return std::nullopt;
  std::string name(trim_white_space(**bytes));
  // The returned name is at most 256 characters, whatever the file holds.
  if (name.size() > 256) name.resize(256);
  return name;
}

void forget_replaced_device(const std::string& data_dir) {
  std::error_code ec;
  std::filesystem::remove(desktop_device_dir(data_dir) + "/" + kDeviceReplacedFileName, ec);
}

std::optional<uint64_t> topic_group_epoch(const std::string& data_dir, std::string_view topic_id,
                                          crypto::DeviceOptions options) {
  auto device = crypto::open_device(desktop_device_dir(data_dir), options);
  if (!device.ok()) return std::nullopt;
  auto epoch = crypto::group_epoch(*device, topic_id);
  if (!epoch.ok()) return std::nullopt;
  return *epoch;
}

std::optional<crypto::GroupStanding> topic_group_standing(const std::string& data_dir,
                                                          std::string_view topic_id,
                                                          crypto::DeviceOptions options) {
  auto device = crypto::open_device(desktop_device_dir(data_dir), options);
  if (!device.ok()) return std::nullopt;
  auto standing = crypto::group_standing(*device, topic_id);
  if (!standing.ok()) return std::nullopt;
  return *standing;
}

bool in_topic_group(const std::string& data_dir, std::string_view topic_id,
                    crypto::DeviceOptions options) {
  // A failed open or a missing group gives nullopt and so false; a group this computer was removed
  // from has active false.
  auto standing = topic_group_standing(data_dir, topic_id, options);
  return standing && standing->active;
}

Result<std::vector<uint8_t>> decrypt_topic_message(const std::string& data_dir,
                                                   std::string_view topic_id,
                                                   std::span<const uint8_t> message,
                                                   crypto::DeviceOptions options) {
  auto device = crypto::open_device(desktop_device_dir(data_dir), options);
  if (!device.ok()) return std::move(device).take_error();
  return crypto::decrypt_message(*device, topic_id, message);
}

std::optional<Result<std::vector<uint8_t>>> decrypt_without_log(const std::string& data_dir,
                                                                std::string_view topic_id,
                                                                std::span<const uint8_t> message,
                                                                crypto::DeviceOptions options) {
  // The header is read first, so bytes that are not an MLS message answer nullopt without opening
  // the device.
  const auto wanted = message_epoch(message);
  if (!wanted) return std::nullopt;
  auto device = crypto::open_device(desktop_device_dir(data_dir), options);
  if (!device.ok()) return std::nullopt;
  auto standing = crypto::group_standing(*device, topic_id);
  // For example, with the group at epoch 5, a message of epoch 7 answers nullopt and is left to
  // the commit log, while one of epoch 4 or 5 is decrypted.
  if (!standing.ok() || !standing->active || *wanted > standing->epoch) return std::nullopt;
  return crypto::decrypt_message(*device, topic_id, message);
}

std::optional<uint64_t> message_epoch(std::span<const uint8_t> message) {
  // Only the leading fields are read: a PrivateMessage and a PublicMessage's FramedContent both
  // begin with the group id and the epoch in the clear, so no key is needed and the rest of the
  // message need not be well formed.
  mls::Reader r(mls::ByteView(message.data(), message.size()));
  uint16_t version = 0, wire_format = 0;
  // Anything but MLS 1.0 is not read further, since the layout of the following fields is known
  // only for that version.
  if (!r.u16(version) || version != mls::kProtocolVersionMls10) return std::nullopt;
  if (!r.u16(wire_format)) return std::nullopt;
  const auto wf = static_cast<mls::WireFormat>(wire_format);
  if (wf != mls::WireFormat::private_message && wf != mls::WireFormat::public_message)
    return std::nullopt;
  mls::Bytes group_id;
  uint64_t epoch = 0;
  // The group id is a length-prefixed opaque field, read only to reach the epoch that follows it.
  if (!r.opaque(group_id) || !r.u64(epoch)) return std::nullopt;
  return epoch;
}

}  // namespace vyr::e2e
