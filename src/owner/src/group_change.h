// A change of an encrypted topic's group (an add or a remove) that the service must take before
// this computer moves on: the commit is staged, posted, and merged only once the service has
// taken it. A failed post leaves the group at the epoch the service holds.
#pragma once

#include <functional>
#include <string>

#include "vyr/crypto/device.h"
#include "vyr/crypto/group.h"
#include "vyr/net/api.h"
#include "vyr/owner/membership.h"
#include "vyr/util/result.h"

namespace vyr::owner::detail {

// Settles a commit staged earlier for the topic against the service's log, then opens this
// computer's device and runs `stage` on it. Fails with the open's or the stage's text, or when
// an earlier staged commit cannot be settled (its log does not load).
Result<crypto::StagedCommit> stage_group_change(
    const ApiContext& ctx, const std::string& data_dir, const std::string& topic_id,
    const std::function<Result<crypto::StagedCommit>(crypto::MlsDevice&)>& stage,
    crypto::DeviceOptions options = {});

// After the post of the staged commit: merged when the service took it. When the post failed,
// the service's log decides (the reply may have been lost after the service took it): merged
// when the log holds the commit, dropped otherwise; when the log does not load either, the
// commit stays staged and the next change, catch-up or start settles it. Answers the new epoch,
// or the post's failure text (or, when the service took it but the merge here failed, a text
// saying so).
Result<uint64_t> finish_group_change(const ApiContext& ctx, const std::string& data_dir,
                                     const std::string& topic_id, const ApiResult<bool>& posted,
                                     crypto::DeviceOptions options = {});

// The request that posts a staged add of `device_id` (of `account_id`) to the group.
AddCommit add_commit_of(const crypto::StagedCommit& staged, std::string account_id,
                        std::string device_id);

// Drops the staged commit when the change is abandoned before it was posted.
void abandon_group_change(const std::string& data_dir, const std::string& topic_id,
                          crypto::DeviceOptions options = {});

}  // namespace vyr::owner::detail
