#include "group_change.h"

#include <utility>

#include "vyr/crypto/encoding.h"
#include "vyr/e2e/catch_up.h"
#include "vyr/e2e/desktop.h"

namespace vyr::owner::detail {

namespace {

bool has_staged(const std::string& data_dir, const std::string& topic_id,
                crypto::DeviceOptions options) {
  auto device = crypto::open_device(e2e::desktop_device_dir(data_dir), std::move(options));
  if (!device.ok()) return false;
  auto pending = crypto::pending_commit(*device, topic_id);
  return pending.ok() && pending->has_value();
}

}  // namespace

Result<crypto::StagedCommit> stage_group_change(
    const ApiContext& ctx, const std::string& data_dir, const std::string& topic_id,
    const std::function<Result<crypto::StagedCommit>(crypto::MlsDevice&)>& stage,
    crypto::DeviceOptions options) {
  if (has_staged(data_dir, topic_id, options)) {
    auto log = e2e::fetch_topic_commits(ctx, topic_id);
    if (!log.ok())
      return err(
          "An earlier change to this topic's group still waits for the service's answer, and "
          "its commit log could not be loaded (" +
          api_error_text(log.error()) + "). Nothing was changed.");
    auto settled = e2e::settle_staged_commit(data_dir, topic_id, log.value(), options);
    if (!settled.ok()) return std::move(settled).take_error();
  }
  auto device = crypto::open_device(e2e::desktop_device_dir(data_dir), std::move(options));
  if (!device.ok()) return std::move(device).take_error();
  return stage(*device);
}

Result<uint64_t> finish_group_change(const ApiContext& ctx, const std::string& data_dir,
                                     const std::string& topic_id, const ApiResult<bool>& posted,
                                     crypto::DeviceOptions options) {
  if (posted.ok()) {
    auto device = crypto::open_device(e2e::desktop_device_dir(data_dir), std::move(options));
    if (!device.ok())
      return err("The service took the change, but this computer could not apply it (" +
                 device.error() + "). Catch up applies it.");
    auto merged = crypto::merge_pending_commit(*device, topic_id);
    if (!merged.ok())
      return err("The service took the change, but this computer could not apply it (" +
                 merged.error() + "). Catch up applies it.");
    return *merged;
  }
  // A reply can be lost after the service took the commit (a cut connection, a time-out), so
  // the log decides; without it the commit stays staged for the next settling.
  if (auto log = e2e::fetch_topic_commits(ctx, topic_id); log.ok()) {
    auto settled = e2e::settle_staged_commit(data_dir, topic_id, log.value(), options);
    if (settled.ok() && *settled == e2e::Settled::merged) {
      auto epoch = e2e::topic_group_epoch(data_dir, topic_id, options);
      if (epoch) return *epoch;
    }
  }
  return err(api_error_text(posted.error()));
}

void abandon_group_change(const std::string& data_dir, const std::string& topic_id,
                          crypto::DeviceOptions options) {
  auto device = crypto::open_device(e2e::desktop_device_dir(data_dir), std::move(options));
  if (device.ok()) (void)crypto::discard_pending_commit(*device, topic_id);
}

AddCommit add_commit_of(const crypto::StagedCommit& staged, std::string account_id,
                        std::string device_id) {
  AddCommit add;
  add.epoch = staged.epoch;
  add.commit = crypto::base64_encode(staged.commit);
  add.welcome = crypto::base64_encode(staged.welcome);
  add.group_info = crypto::base64_encode(staged.group_info);
  add.ratchet_tree = crypto::base64_encode(staged.ratchet_tree);
  add.account_id = std::move(account_id);
  add.device_id = std::move(device_id);
  return add;
}

}  // namespace vyr::owner::detail
