// A change of an encrypted topic's group (an add or a remove) that the service must take before
// this computer moves on: the commit is staged, posted, and merged only once the service has
// taken it. A post the service refused leaves the group at the epoch the service holds; a post
// whose answer was lost keeps the commit staged until the service's commit log decides.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "vyr/crypto/device.h"
#include "vyr/crypto/group.h"
#include "vyr/e2e/catch_up.h"
#include "vyr/net/api.h"
#include "vyr/owner/membership.h"
#include "vyr/util/json.h"
#include "vyr/util/result.h"

namespace vyr::owner::detail {

// How the service answered the post of a commit.
struct CommitPost {
  enum class Answer {
    kTaken,    // a 2xx reply
    kRefused,  // a definite refusal: a 4xx reply (or 501), or nothing was sent at all
    kUnknown,  // a 5xx reply, a time-out, a reset or a cut reply: the service may have taken it
  };
  Answer answer = Answer::kTaken;
  uint16_t status = 0;  // the reply's status; 0 when none came
  ApiError error;       // kRefused and kUnknown
};

// POST /v1/topics/{topic}/commits with `body`, one request; the reply is read only for its
// status (and the error text of a failure). Blocks.
CommitPost post_commit(const ApiContext& ctx, std::string_view topic_id,
                       const nlohmann::json& body);

// Notes that the staged commit goes out (see note_staged_commit_posted; `publisher` when it adds
// a publish-key mint's publisher device), then post_commit. A note that cannot be written sends
// nothing and answers kRefused with its text.
CommitPost post_staged_commit(const ApiContext& ctx, const std::string& data_dir,
                              const std::string& topic_id, const crypto::StagedCommit& staged,
                              const nlohmann::json& body, crypto::DeviceOptions options = {},
                              bool publisher = false);

// The request bodies of an add and of a removal.
nlohmann::json add_commit_body(const AddCommit& add);
nlohmann::json remove_commit_body(const RemovedLeaf& leaf, std::string_view account_id,
                                  std::string_view device_id);

// Settles a commit staged earlier for the topic against the service's log, then opens this
// computer's device and runs `stage` on it. Fails with the open's or the stage's text; with the
// race answer when another change of this group is being posted from this computer; or, when
// an earlier staged commit is not settled (its log does not load or does not show its fate yet),
// with a text saying that earlier change may still take effect.
Result<crypto::StagedCommit> stage_group_change(
    const ApiContext& ctx, const std::string& data_dir, const std::string& topic_id,
    const std::function<Result<crypto::StagedCommit>(crypto::MlsDevice&)>& stage,
    crypto::DeviceOptions options = {});

// What became of a posted change.
struct GroupChange {
  enum class Outcome {
    kMerged,         // the service took it and the group here moved on: `epoch`
    kRefused,        // the service refused it; dropped here
    kCameSecond,     // another change of the group came first; dropped here
    kMayTakeEffect,  // the service's answer was lost and its log does not tell yet; kept staged
    kNotMerged,      // the service took it, but merging it here failed
  };
  Outcome outcome = Outcome::kMerged;
  uint64_t epoch = 0;
  std::string detail;  // the service's, the log's or the library's text (may be empty)
};

// After the post of `staged`, the topic's staged commit. Taken: merged. Refused: dropped (a 409
// means another change came first). Otherwise the service's log decides (the reply may have been
// lost after the service took it): merged when the log holds the commit, dropped when it holds
// another commit made at the same epoch, and kept staged while it shows neither or does not load,
// for the next change, catch-up, body open or start to settle.
GroupChange finish_group_change(const ApiContext& ctx, const std::string& data_dir,
                                const std::string& topic_id, const crypto::StagedCommit& staged,
                                const CommitPost& posted, crypto::DeviceOptions options = {});

// The answer of a change that did not take effect here (REQUIRES: not kMerged).
std::string group_change_error(const GroupChange& change);

// What became of a staged commit sent again; `sent` is false when no request went out.
struct ResentChange {
  GroupChange change;
  bool sent = false;
  std::string request_body;  // the request noted with the commit ("" when none was kept)
  bool publisher = false;    // it adds a publish-key mint's publisher device
};

// Sends the topic's staged commit again, when its log (`log`, read just before) showed neither
// it nor another commit at its epoch: the very request noted before its first post, byte for
// byte. The service takes one commit per epoch, so its answer decides: taken, the commit is
// merged; refused, the log is read again (into `log`) and the commit is merged when it holds
// it, dropped when it holds another at its epoch, and kept staged otherwise; no definite
// answer, it stays staged (kMayTakeEffect). Without a kept request nothing is sent and it stays
// staged. Only an explicit catch-up of the user calls this: nothing is sent again by itself.
// REQUIRES: the caller marks the topic's commit as being posted (e2e::PostingCommit). Blocks.
ResentChange resend_staged_commit(const ApiContext& ctx, const std::string& data_dir,
                                  const std::string& topic_id, std::vector<json::JsonValue>& log,
                                  crypto::DeviceOptions options = {});

// The answer when another change of the group came first: what happened and what to do.
std::string came_second_text(const std::string& detail);

// What the user is told of an earlier change of the group that the topic's log decided after
// its answer said it may still take effect: what it was, what became of it and what to do. A
// mint's publisher device is never to be added again: its keys left with the mint, and no
// publish key was made. `topic_id`, when given, names the topic (for an answer about several).
std::string decided_change_text(const e2e::DecidedChange& decided, std::string_view topic_id = "");

// What to do about a change (the commit's request body as sent; `publisher` for a mint's
// publisher device) that another change of the group beat: make it again, named by what it did.
std::string redo_text(std::string_view request_body, bool publisher = false);

// The decided changes of the topic's group that were made for the account signed in with `who`
// (nullptr: nobody is signed in, and none is told), told as one text ("" when none), and whether
// each ended as it was meant (it took effect, and was no mint's publisher device); `forget`
// removes them, as the user is told now. Those of another account wait for it. A change whose
// record kept no sender (written before records kept one) is told to whoever is signed in.
struct ToldChanges {
  std::string text;
  bool as_meant = true;
};
ToldChanges told_decided_changes(const ApiContext* who, const std::string& data_dir,
                                 const std::string& topic_id, bool forget,
                                 std::string_view name_topic = "");

// The answer of a command that changed the topic's group for `ctx`'s account, `outcome` being
// its own (success or its error text): when earlier changes of that account were decided since
// their answers (by this change's settling, or before it), what became of them leads the answer
// (a JSON string on success, else "null") and is then forgotten, as the user is told now.
Result<std::string> group_change_answer(const ApiContext& ctx, const std::string& data_dir,
                                        const std::string& topic_id, Status outcome);

// The request that posts a staged add of `device_id` (of `account_id`) to the group.
AddCommit add_commit_of(const crypto::StagedCommit& staged, std::string account_id,
                        std::string device_id);

// Drops the staged commit when the change is abandoned before it was posted.
void abandon_group_change(const std::string& data_dir, const std::string& topic_id,
                          crypto::DeviceOptions options = {});

}  // namespace vyr::owner::detail
