// Catching this computer's device up with an encrypted topic's commit log: the log as the
// service holds it, joining from one of its Welcomes and applying one of its commits. Used by
// the inbox's body download and by the owner's catch-up command.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/crypto/device.h"
#include "vyr/net/api.h"
#include "vyr/util/json.h"
#include "vyr/util/result.h"

namespace vyr::e2e {

// GET {http_base}/v1/topics/{topic}/commits?since=0 (the id percent-encoded as one path
// segment) through api_request_json. The elements of the reply's "commits" array, in order; an
// empty list when that key is missing or not an array; or the request's ApiError. Blocks.
ApiResult<std::vector<json::JsonValue>> fetch_topic_commits(const ApiContext& ctx,
                                                            std::string_view topic_id);

// The same request, read for settling a staged commit, where an empty log would be taken for
// the service's word that the commit is not there: a reply that is not an object with a
// "commits" array fails with "could not load the commits" instead of reading as no entries.
inline constexpr char kCommitLogUnreadable[] = "could not load the commits";
ApiResult<std::vector<json::JsonValue>> fetch_commit_log_to_settle(const ApiContext& ctx,
                                                                   std::string_view topic_id);

// The same request once, for a reader that needs both readings: the entries, or nullopt when
// the reply is not an object with a "commits" array.
ApiResult<std::optional<std::vector<json::JsonValue>>> fetch_commit_log(const ApiContext& ctx,
                                                                        std::string_view topic_id);

// The non-empty text under `key` ("welcome" or "commit") of one log entry, else "".
std::string commit_entry_text(const json::JsonValue& entry, std::string_view key);

// Opens (creating when absent) the desktop device, base64-decodes `welcome_b64` and joins the
// group of that Welcome only when it is the topic's group; a Welcome of another group is refused
// with one WARN line and leaves nothing behind. Fails with the failed step's text ("bad base64",
// the open's or the join's text, "the welcome is for another group").
Status apply_topic_welcome(const std::string& data_dir, std::string_view topic_id,
                           std::string_view welcome_b64, crypto::DeviceOptions options = {});

// Opens the desktop device (never creating it), base64-decodes `commit_b64` and merges it into
// the topic's group. The group's new epoch, or the failed step's text. A commit the group has
// already passed fails.
Result<uint64_t> apply_topic_commit(const std::string& data_dir, std::string_view topic_id,
                                    std::string_view commit_b64,
                                    crypto::DeviceOptions options = {});

// Applies the log's commits that follow the group's epoch, in log order, with one opening of
// the device, and stops once the group reaches `stop_at` (when given). An entry whose commit
// names another epoch in its clear header than the group's current one is skipped from the
// header alone; an entry that does not apply is skipped too. The group's epoch afterwards, or
// nullopt when this computer is not in the group (then nothing is applied).
std::optional<uint64_t> apply_log_commits(const std::string& data_dir, std::string_view topic_id,
                                          const std::vector<json::JsonValue>& log,
                                          std::optional<uint64_t> stop_at = std::nullopt,
                                          crypto::DeviceOptions options = {});

// What became of a commit this computer staged for the topic's group, once held against the
// service's log: merged when the log holds it (the service took it); dropped when the log holds
// another commit made at the same epoch (the service took that one instead, and can no longer
// take ours); undecided when the log shows neither, since a post whose answer was lost may still
// be taken (the commit stays staged for a later settling). in_flight: another thread of this
// process is still posting it, so the log cannot tell yet.
enum class Settled { nothing_staged, merged, dropped, undecided, in_flight };

// Marks the topic's staged commit as being posted by this thread, from staging to settling, so
// that a catch-up or body open on another thread does not drop it before the service answered.
class PostingCommit {
 public:
  explicit PostingCommit(std::string topic_id);
  ~PostingCommit();
  PostingCommit(const PostingCommit&) = delete;
  PostingCommit& operator=(const PostingCommit&) = delete;

 private:
  std::string topic_;
};

// Notes durably, just before the post of the topic's staged commit `commit`, that it goes out
// to the service, together with the request's body exactly as it is sent, `sender`, which
// names the account it is sent for (the caller's text), and whether it adds a publish-key
// mint's publisher device (`publisher`), whose keys leave with the mint. A staged commit without
// this note never left this computer, so the service cannot hold it; one with the note may be
// taken whatever became of its post's answer. Opens the device (never creating it). Fails with
// the library's or the store's text; then the commit must not be posted.
Status note_staged_commit_posted(const std::string& data_dir, std::string_view topic_id,
                                 std::span<const uint8_t> commit, std::string_view request_body,
                                 std::string_view sender, bool publisher,
                                 crypto::DeviceOptions options = {});

// The request noted with a staged commit: its body as sent, the sender noted with it ("" when
// none was kept), and whether it adds a mint's publisher device.
struct NotedRequest {
  std::string body;
  std::string sender;
  bool publisher = false;
};

// The request noted with the topic's staged commit, so that the very same request can be sent
// again, for the same account only. nullopt when the group has no staged commit, when its commit
// was not noted as posted, or when no body was kept with the note. Opens the device only when it
// exists. Fails with the library's or the store's text.
Result<std::optional<NotedRequest>> noted_commit_request(const std::string& data_dir,
                                                         std::string_view topic_id,
                                                         crypto::DeviceOptions options = {});

// Settles the staged commit of the topic's group (if any) against `log`, the topic's commit log
// as fetched just before: merged when the log holds it; dropped when the log holds another
// commit made at its epoch, or when it was never posted; otherwise undecided. Opens the device
// only when it exists. Fails with the library's text (the staged commit then stays for a later
// try).
// A commit that went out was answered to the user as a change that may still take effect: when
// it is merged or dropped here, what became of it is noted beside the group in the same
// transaction (see decided_changes), unless `answered_here` says the caller's own answer tells
// the user.
Result<Settled> settle_staged_commit(const std::string& data_dir, std::string_view topic_id,
                                     const std::vector<json::JsonValue>& log,
                                     crypto::DeviceOptions options = {},
                                     bool answered_here = false);

// What became of a change of this computer that went out to the service without a definite
// answer, once the topic's log decided it where no answer told the user (start-up, a body open,
// a catch-up, the next change).
struct DecidedChange {
  bool taken = false;        // the service took it; else another commit took its epoch
  std::string request_body;  // the request as it was sent ("" when none was kept)
  std::string sender;        // the sender noted with its post; "" when the record kept none
  bool publisher = false;    // it added a publish-key mint's publisher device
};

// The decisions noted for the topic's group and not yet told, oldest first, each kept until it
// is told: a decision never replaces another.
// `mine` picks those of the account the caller answers; `forget` removes the picked ones (in one
// transaction), for the answer that tells the user now, and leaves the others. Reads the store
// alone (the device is not opened); none without a store or when it cannot be read.
std::vector<DecidedChange> decided_changes(const std::string& data_dir, std::string_view topic_id,
                                           const std::function<bool(const DecidedChange&)>& mine,
                                           bool forget);

// The topics whose groups hold a staged commit on this computer's device (none without one).
std::vector<std::string> topics_with_staged_commits(const std::string& data_dir,
                                                    crypto::DeviceOptions options = {});

// Settles every staged commit of this computer from each topic's log; run at start-up, so that a
// stop between the service taking a commit and its merge here is repaired. A topic whose log
// cannot be read, or does not decide yet, keeps its staged commit for the next settling. Blocks.
void settle_staged_commits(const ApiContext& ctx, const std::string& data_dir,
                           crypto::DeviceOptions options = {});

}  // namespace vyr::e2e
