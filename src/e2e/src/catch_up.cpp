#include "vyr/e2e/catch_up.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "vyr/crypto/encoding.h"
#include "vyr/crypto/group.h"
#include "vyr/e2e/desktop.h"
#include "vyr/util/log.h"
#include "vyr/util/text.h"

namespace vyr::e2e {

ApiResult<std::optional<std::vector<json::JsonValue>>> fetch_commit_log(const ApiContext& ctx,
                                                                        std::string_view topic_id) {
  using Entries = std::optional<std::vector<json::JsonValue>>;
  const std::string path = "/v1/topics/" + percent_encode_segment(topic_id) + "/commits?since=0";
  auto reply = api_request_json(ctx, "GET", path);
  if (!reply.ok()) return reply.error();
  const nlohmann::json& body = reply.value();
  if (!body.is_object()) return Entries();
  auto it = body.find("commits");
  if (it == body.end() || !it->is_array()) return Entries();
  std::vector<json::JsonValue> out;
  out.reserve(it->size());
  for (const auto& entry : *it) out.emplace_back(entry);
  return Entries(std::move(out));
}

ApiResult<std::vector<json::JsonValue>> fetch_topic_commits(const ApiContext& ctx,
                                                            std::string_view topic_id) {
  auto log = fetch_commit_log(ctx, topic_id);
  if (!log.ok()) return log.error();
  return std::move(log.value()).value_or(std::vector<json::JsonValue>());
}

ApiResult<std::vector<json::JsonValue>> fetch_commit_log_to_settle(const ApiContext& ctx,
                                                                   std::string_view topic_id) {
  auto log = fetch_commit_log(ctx, topic_id);
  if (!log.ok()) return log.error();
  if (!log.value()) return ApiError::text(kCommitLogUnreadable);
  return std::move(*log.value());
}

std::string commit_entry_text(const json::JsonValue& entry, std::string_view key) {
  const nlohmann::json& v = entry.get();
  if (!v.is_object()) return "";
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

Status apply_topic_welcome(const std::string& data_dir, std::string_view topic_id,
                           std::string_view welcome_b64, crypto::DeviceOptions options) {
  auto device = open_desktop_device(data_dir, options);
  if (!device.ok()) return std::move(device).take_error();
  auto bytes = crypto::base64_decode(welcome_b64);
  if (!bytes.ok()) return std::move(bytes).take_error();
  Status joined = crypto::join_group_from_welcome(*device, topic_id, *bytes);
  // Someone put a Welcome into another group in this topic's log: joining it would let them
  // read what this computer later sends to that group.
  if (!joined.ok() && joined.error() == "the welcome is for another group")
    log_warn("Refused a Welcome in the commit log of topic " + std::string(topic_id) +
             ": it is for another group.");
  return joined;
}

Result<uint64_t> apply_topic_commit(const std::string& data_dir, std::string_view topic_id,
                                    std::string_view commit_b64, crypto::DeviceOptions options) {
  auto device = crypto::open_device(desktop_device_dir(data_dir), options);
  if (!device.ok()) return std::move(device).take_error();
  auto bytes = crypto::base64_decode(commit_b64);
  if (!bytes.ok()) return std::move(bytes).take_error();
  return crypto::apply_commit(*device, topic_id, *bytes);
}

std::optional<uint64_t> apply_log_commits(const std::string& data_dir, std::string_view topic_id,
                                          const std::vector<json::JsonValue>& log,
                                          std::optional<uint64_t> stop_at,
                                          crypto::DeviceOptions options) {
  auto device = crypto::open_device(desktop_device_dir(data_dir), options);
  if (!device.ok()) return std::nullopt;
  auto standing = crypto::group_standing(*device, topic_id);
  if (!standing.ok() || !standing->active) return std::nullopt;
  uint64_t epoch = standing->epoch;
  for (const auto& entry : log) {
    if (stop_at && epoch >= *stop_at) break;
    const std::string text = commit_entry_text(entry, "commit");
    if (text.empty()) continue;
    auto bytes = crypto::base64_decode(text);
    if (!bytes.ok()) continue;
    // The commit was made in the epoch its header names: any other one is not the next.
    if (message_epoch(*bytes) != epoch) continue;
    auto applied = crypto::apply_commit(*device, topic_id, *bytes);
    if (!applied.ok()) continue;
    epoch = *applied;
    auto now = crypto::group_standing(*device, topic_id);
    if (!now.ok() || !now->active) break;  // this computer was removed
  }
  return epoch;
}

namespace {

std::mutex posting_mu;
// topic -> every thread that may be posting its commit: two changes of one group can begin at
// once, and the one that stages may not be the one that began first.
std::multimap<std::string, std::thread::id> posting;

bool posted_elsewhere(std::string_view topic_id) {
  std::lock_guard lock(posting_mu);
  auto [from, to] = posting.equal_range(std::string(topic_id));
  for (auto it = from; it != to; ++it)
    if (it->second != std::this_thread::get_id()) return true;
  return false;
}

}  // namespace

PostingCommit::PostingCommit(std::string topic_id) : topic_(std::move(topic_id)) {
  std::lock_guard lock(posting_mu);
  posting.emplace(topic_, std::this_thread::get_id());
}

PostingCommit::~PostingCommit() {
  std::lock_guard lock(posting_mu);
  auto [from, to] = posting.equal_range(topic_);
  for (auto it = from; it != to; ++it)
    if (it->second == std::this_thread::get_id()) {
      posting.erase(it);
      break;
    }
}

namespace {

// The group-data record holding the commit this computer last sent for the group: a note of a
// commit other than the staged one is left over and means nothing.
constexpr char kPostedCommitRecord[] = "posted_commit";
// Beside it, the body of the request that sent it, the account it was sent for and whether it
// adds a mint's publisher device ("1"; absent otherwise), written in the same transaction.
constexpr char kPostedRequestRecord[] = "posted_commit_request";
constexpr char kPostedSenderRecord[] = "posted_commit_sender";
constexpr char kPostedPublisherRecord[] = "posted_commit_publisher";
// What became of the commits that went out, once decided where no answer told the user: a JSON
// array of {"outcome": "taken" or "dropped", "publisher", "request", "sender"}, oldest first.
// Older versions kept one decision as "taken" or "dropped", a line feed, then the request's
// body, without its sender.
constexpr char kDecidedChangeRecord[] = "decided_change";
constexpr char kTaken[] = "taken";
constexpr char kDropped[] = "dropped";
// Each account has at most a decision or two waiting (its next change tells them); past this
// many, accounts that never came back, the oldest goes.
constexpr size_t kMaxDecidedChanges = 16;

std::span<const uint8_t> bytes_of_text(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string text_of(const std::optional<mls::Bytes>& bytes) {
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

std::vector<DecidedChange> parse_decided_changes(const std::string& text) {
  std::vector<DecidedChange> out;
  const size_t cut = text.find('\n');
  if (const std::string first = text.substr(0, cut); first == kTaken || first == kDropped) {
    out.push_back(
        {first == kTaken, cut == std::string::npos ? "" : text.substr(cut + 1), "", false});
    return out;
  }
  const nlohmann::json list = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!list.is_array()) return out;
  for (const auto& row : list) {
    if (!row.is_object()) continue;
    const std::string outcome = row.value("outcome", "");
    if (outcome != kTaken && outcome != kDropped) continue;
    const auto text_at = [&row](const char* key) {
      auto it = row.find(key);
      return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto publisher = row.find("publisher");
    out.push_back({outcome == kTaken, text_at("request"), text_at("sender"),
                   publisher != row.end() && publisher->is_boolean() && publisher->get<bool>()});
  }
  return out;
}

std::string decided_changes_text(const std::vector<DecidedChange>& changes) {
  nlohmann::json list = nlohmann::json::array();
  for (const DecidedChange& c : changes)
    list.push_back({{"outcome", c.taken ? kTaken : kDropped},
                    {"publisher", c.publisher},
                    {"request", c.request_body},
                    {"sender", c.sender}});
  return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The decisions noted for the group (none when the record is absent or unreadable).
Result<std::vector<DecidedChange>> read_decided_changes(mls::Store& store, mls::ByteView id) {
  auto record = store.read_group_data(id, kDecidedChangeRecord);
  if (!record.ok()) return std::move(record).take_error();
  return parse_decided_changes(text_of(*record));
}

Status write_decided_changes(mls::Store& store, mls::ByteView id,
                             const std::vector<DecidedChange>& changes) {
  if (changes.empty()) return store.delete_group_data(id, kDecidedChangeRecord);
  return store.write_group_data(id, kDecidedChangeRecord,
                                bytes_of_text(decided_changes_text(changes)));
}

}  // namespace

Status note_staged_commit_posted(const std::string& data_dir, std::string_view topic_id,
                                 std::span<const uint8_t> commit, std::string_view request_body,
                                 std::string_view sender, bool publisher,
                                 crypto::DeviceOptions options) {
  auto device = crypto::open_device(desktop_device_dir(data_dir), std::move(options));
  if (!device.ok()) return std::move(device).take_error();
  auto id = crypto::check_group_id(topic_id);
  if (!id.ok()) return std::move(id).take_error();
  mls::Store& store = device->store();
  mls::Store::Transaction tx(store);
  VYR_TRY_STATUS(tx.status());
  VYR_TRY_STATUS(store.write_group_data(*id, kPostedRequestRecord, bytes_of_text(request_body)));
  VYR_TRY_STATUS(store.write_group_data(*id, kPostedSenderRecord, bytes_of_text(sender)));
  VYR_TRY_STATUS(publisher ? store.write_group_data(*id, kPostedPublisherRecord, bytes_of_text("1"))
                           : store.delete_group_data(*id, kPostedPublisherRecord));
  VYR_TRY_STATUS(store.write_group_data(*id, kPostedCommitRecord, commit));
  return tx.commit();
}

Result<std::optional<NotedRequest>> noted_commit_request(const std::string& data_dir,
                                                         std::string_view topic_id,
                                                         crypto::DeviceOptions options) {
  using Noted = std::optional<NotedRequest>;
  auto device = crypto::open_device(desktop_device_dir(data_dir), std::move(options));
  if (!device.ok()) return Noted();  // no device, nothing staged
  auto pending = crypto::pending_commit(*device, topic_id);
  if (!pending.ok()) return std::move(pending).take_error();
  if (!*pending) return Noted();
  auto id = crypto::check_group_id(topic_id);
  if (!id.ok()) return std::move(id).take_error();
  auto note = device->store().read_group_data(*id, kPostedCommitRecord);
  if (!note.ok()) return std::move(note).take_error();
  if (!*note || **note != (*pending)->commit) return Noted();
  auto body = device->store().read_group_data(*id, kPostedRequestRecord);
  if (!body.ok()) return std::move(body).take_error();
  if (!*body) return Noted();
  auto sender = device->store().read_group_data(*id, kPostedSenderRecord);
  if (!sender.ok()) return std::move(sender).take_error();
  auto publisher = device->store().read_group_data(*id, kPostedPublisherRecord);
  if (!publisher.ok()) return std::move(publisher).take_error();
  return Noted(NotedRequest{text_of(*body), text_of(*sender), publisher->has_value()});
}

Result<Settled> settle_staged_commit(const std::string& data_dir, std::string_view topic_id,
                                     const std::vector<json::JsonValue>& log,
                                     crypto::DeviceOptions options, bool answered_here) {
  const std::string dir = desktop_device_dir(data_dir);
  auto device = crypto::open_device(dir, options);
  if (!device.ok()) return Settled::nothing_staged;  // no device, nothing staged
  auto pending = crypto::pending_commit(*device, topic_id);
  if (!pending.ok()) return std::move(pending).take_error();
  if (!*pending) return Settled::nothing_staged;
  if (posted_elsewhere(topic_id)) return Settled::in_flight;
  auto id = crypto::check_group_id(topic_id);
  if (!id.ok()) return std::move(id).take_error();
  mls::Store& store = device->store();
  // A note that cannot be read counts as sent: keeping the commit is the safe side.
  auto note = store.read_group_data(*id, kPostedCommitRecord);
  const bool sent = !note.ok() || (*note && **note == (*pending)->commit);
  // The decision and the forgetting of the note go in one transaction with the merge or drop.
  // The decision joins those not yet told: each is told to its own account.
  auto finish = [&](bool taken) -> Status {
    if (sent && !answered_here) {
      auto body = store.read_group_data(*id, kPostedRequestRecord);
      auto sender = store.read_group_data(*id, kPostedSenderRecord);
      auto publisher = store.read_group_data(*id, kPostedPublisherRecord);
      auto decided = read_decided_changes(store, *id);
      if (!decided.ok()) return std::move(decided).take_error();
      decided->push_back({taken, body.ok() ? text_of(*body) : "",
                          sender.ok() ? text_of(*sender) : "",
                          publisher.ok() && publisher->has_value()});
      if (decided->size() > kMaxDecidedChanges) {
        log_warn("Forgot the oldest untold change to the group of topic " + std::string(topic_id) +
                 ": more than " + std::to_string(kMaxDecidedChanges) + " wait to be told.");
        decided->erase(decided->begin());
      }
      VYR_TRY_STATUS(write_decided_changes(store, *id, *decided));
    }
    VYR_TRY_STATUS(store.delete_group_data(*id, kPostedCommitRecord));
    return store.delete_group_data(*id, kPostedRequestRecord);
  };
  const std::string mine = crypto::base64_encode((*pending)->commit);
  // The epoch the staged commit was made in, as its header names it.
  const uint64_t made_in = (*pending)->epoch - 1;
  bool another = false;
  for (const auto& entry : log) {
    const std::string text = commit_entry_text(entry, "commit");
    if (text.empty()) continue;
    // The same commit may come back in another base64 spelling; compare the bytes.
    if (text != mine) {
      auto bytes = crypto::base64_decode(text);
      if (!bytes.ok()) continue;
      if (*bytes != (*pending)->commit) {
        another = another || message_epoch(*bytes) == made_in;
        continue;
      }
    }
    mls::Store::Transaction tx(store);
    VYR_TRY_STATUS(tx.status());
    auto merged = crypto::merge_pending_commit(*device, topic_id);
    if (!merged.ok()) return std::move(merged).take_error();
    VYR_TRY_STATUS(finish(true));
    VYR_TRY_STATUS(tx.commit());
    return Settled::merged;
  }
  // The service takes one commit per epoch: only another one there says a commit that went out
  // was not taken. Without it, a post whose answer was lost may still be taken, so it stays.
  if (sent && !another) return Settled::undecided;
  mls::Store::Transaction tx(store);
  VYR_TRY_STATUS(tx.status());
  VYR_TRY_STATUS(crypto::discard_pending_commit(*device, topic_id));
  VYR_TRY_STATUS(finish(false));
  VYR_TRY_STATUS(tx.commit());
  return Settled::dropped;
}

namespace {

// The device store of the data folder, opened without the device (and its signature key);
// nullopt when there is none.
std::optional<std::unique_ptr<mls::Store>> open_device_store(const std::string& data_dir) {
  const std::filesystem::path path =
      std::filesystem::path(desktop_device_dir(data_dir)) / crypto::kStoreFileName;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  auto store = crypto::open_store(path);
  if (!store.ok()) return std::nullopt;
  return std::move(*store);
}

}  // namespace

std::vector<DecidedChange> decided_changes(const std::string& data_dir, std::string_view topic_id,
                                           const std::function<bool(const DecidedChange&)>& mine,
                                           bool forget) {
  auto store = open_device_store(data_dir);
  if (!store) return {};
  auto id = crypto::check_group_id(topic_id);
  if (!id.ok()) return {};
  // Read and written back in one transaction, so that a decision noted meanwhile stays.
  std::optional<mls::Store::Transaction> tx;
  if (forget) {
    tx.emplace(**store);
    if (!tx->status().ok()) return {};
  }
  auto all = read_decided_changes(**store, *id);
  if (!all.ok()) return {};
  std::vector<DecidedChange> picked, left;
  for (DecidedChange& c : *all) (mine(c) ? picked : left).push_back(std::move(c));
  // A decision that cannot be forgotten is told again later rather than lost.
  if (forget && !picked.empty() && write_decided_changes(**store, *id, left).ok())
    (void)tx->commit();
  return picked;
}

std::vector<std::string> topics_with_staged_commits(const std::string& data_dir,
                                                    crypto::DeviceOptions options) {
  (void)options;
  // The store alone answers this: the device (and its signature key) is not opened.
  auto store = open_device_store(data_dir);
  if (!store) return {};
  auto ids = (*store)->groups_with_data(crypto::kPendingCommitRecord);
  if (!ids.ok()) return {};
  std::vector<std::string> out;
  for (const auto& id : *ids) out.emplace_back(id.begin(), id.end());
  return out;
}

void settle_staged_commits(const ApiContext& ctx, const std::string& data_dir,
                           crypto::DeviceOptions options) {
  for (const std::string& topic : topics_with_staged_commits(data_dir, options)) {
    auto log = fetch_commit_log_to_settle(ctx, topic);
    if (!log.ok()) continue;
    auto settled = settle_staged_commit(data_dir, topic, log.value(), options);
    if (!settled.ok())
      log_warn("Could not settle this computer's staged change to topic " + topic + ": " +
               settled.error());
  }
}

}  // namespace vyr::e2e
