// This computer's MLS device and the account's key-bearing devices: groups, the device and
// key-package requests, registration and pairing (server.json).
#include <nlohmann/json.hpp>

#include "group_change.h"
#include "request.h"
#include "vyr/config/config.h"
#include "vyr/crypto/encoding.h"
#include "vyr/crypto/group.h"
#include "vyr/e2e/catch_up.h"
#include "vyr/e2e/desktop.h"
#include "vyr/owner/membership.h"
#include "vyr/util/file.h"

namespace vyr::owner {

using detail::data_dir_of;
using detail::dump;
using detail::failed;
using detail::text_at;
using detail::topic_path;
using detail::trimmed;
using Json = nlohmann::json;

// Idempotent: when group_epoch answers for the topic, a group already exists and nothing is
// created. Any failure of that lookup, not only a missing group, leads to a create_group attempt.
Status ensure_topic_group(const std::string& data_dir, std::string_view topic_id,
                          crypto::DeviceOptions options) {
  auto device = e2e::open_desktop_device(data_dir, options);
  if (!device.ok()) return std::move(device).take_error();
  if (crypto::group_epoch(*device, topic_id).ok()) return ok_status();
  return crypto::create_group(*device, topic_id);
}

Result<uint64_t> local_group_epoch(const std::string& data_dir, std::string_view topic_id,
                                   crypto::DeviceOptions options) {
  // Opens the device with crypto::open_device on the desktop device directory, not through
  // e2e::open_desktop_device as ensure_topic_group does.
  auto device = crypto::open_device(e2e::desktop_device_dir(data_dir), options);
  if (!device.ok()) return std::move(device).take_error();
  auto standing = crypto::group_standing(*device, topic_id);
  if (!standing.ok()) return std::move(standing).take_error();
  // The group of a computer a commit removed stays stored, but it is no longer in it.
  if (!standing->active) return err("this computer was removed from the group");
  return standing->epoch;
}

// Lenient on shape. A body that is not an object, or has no "devices" array, gives an empty list
// rather than an error.
ApiResult<std::vector<AccountDevice>> fetch_account_devices(const ApiContext& ctx) {
  auto reply = api_request_json(ctx, "GET", "/v1/me/devices");
  if (!reply.ok()) return reply.error();
  std::vector<AccountDevice> out;
  const Json& body = reply.value();
  if (!body.is_object()) return out;
  auto list = body.find("devices");
  if (list == body.end() || !list->is_array()) return out;
  for (const Json& row : *list) {
    AccountDevice d;
    d.device_id = text_at(row, "device_id");
    // Rows without a device_id are dropped, so every returned entry has a non-empty id.
    if (d.device_id.empty()) continue;
    d.label = text_at(row, "label");
    // Any non-empty revoked_at text counts as revoked; the timestamp itself is not read.
    d.revoked = !text_at(row, "revoked_at").empty();
    out.push_back(std::move(d));
  }
  return out;
}

ApiResult<std::string> register_device(const ApiContext& ctx, std::string_view public_key,
                                       std::string_view label) {
  Json body = {{"label", std::string(label)}, {"public_key", std::string(public_key)}};
  auto reply = api_request_json(ctx, "POST", "/v1/me/devices", &body);
  if (!reply.ok()) return reply.error();
  std::string id = text_at(reply.value(), "device_id");
  // An empty id is an error, so callers never store an empty device_id in server.json.
  if (id.empty()) return ApiError::text("empty device_id");
  return id;
}

ApiResult<bool> upload_key_package(const ApiContext& ctx, std::string_view topic_id,
                                   std::string_view device_id, std::string_view package) {
  Json body = {{"device_id", std::string(device_id)}, {"package", std::string(package)}};
  auto reply = api_request_json(ctx, "POST", topic_path(topic_id, "/key-packages"), &body);
  if (!reply.ok()) return reply.error();
  // Success is any ok reply; the reply body is not read.
  return true;
}

ApiResult<bool> post_group_commit(const ApiContext& ctx, std::string_view topic_id,
                                  const AddCommit& add) {
  auto posted = detail::post_commit(ctx, topic_id, detail::add_commit_body(add));
  // Only kTaken is success. kRefused and kUnknown both return the post's error, and nothing here
  // stages, notes or settles the commit the way finish_group_change does.
  if (posted.answer != detail::CommitPost::Answer::kTaken) return posted.error;
  return true;
}

// --- server.json ---

std::string server_json_path(const std::string& data_dir) {
  return e2e::desktop_device_dir(data_dir) + "/server.json";
}

// Three answers: the stored id; an error with repair advice when the file exists but cannot be
// read; otherwise the parse damage text, or "register this device first" when the callback
// reported none.
Result<std::string> read_server_device_id(const std::string& data_dir) {
  // A file that does not read is kept aside (one WARN); asking to join registers again.
  std::string id, damage;
  const bool read = load_stored_file(server_json_path(data_dir), [&](std::string_view bytes) {
    // The non-throwing parse turns bad bytes into a discarded value, so damage becomes an error
    // Status instead of an exception.
    Json v = Json::parse(bytes, nullptr, /*allow_exceptions=*/false);
    if (v.is_discarded()) {
      damage = "server.json is not JSON";
      return Status(err(damage));
    }
    id = text_at(v, "device_id");
    if (id.empty()) {
      damage = "server.json has no device_id";
      return Status(err(damage));
    }
    return Status();
  });
  if (read) return id;
  if (auto why = unreadable_stored_file(server_json_path(data_dir)))
    return err(server_json_path(data_dir) + " cannot be read (" + *why +
               "): it names this computer's device at the service, so nothing was sent; " +
               unreadable_file_mend() + ", then try again.");
  return err(damage.empty() ? "register this device first" : damage);
}

namespace {

// Refuses before any request when server.json is there but this process may not read it: a
// registration now would be one more device the service counts against the account, and its
// id could not be saved over the file.
Status refuse_unreadable_server_json(const std::string& data_dir) {
  auto stored = read_server_device_id(data_dir);
  // Only an unreadable file stops the caller. A missing or damaged server.json passes, so
  // registration may go ahead and overwrite it.
  if (!stored.ok() && unreadable_stored_file(server_json_path(data_dir)))
    return std::move(stored).take_error();
  return ok_status();
}

}  // namespace

Status write_server_device_id(const std::string& data_dir, std::string_view device_id) {
  {
    // The device must open before anything is written, and the handle is released at the end of
    // this block, before the file is replaced. If it does not open, server.json stays as it was.
    auto device = e2e::open_desktop_device(data_dir);
    if (!device.ok()) return std::move(device).take_error();
  }
  // The service's id of this computer's device: flushed, as losing it strands the device.
  VYR_TRY_STATUS(replace_file(server_json_path(data_dir),
                              dump(Json{{"device_id", std::string(device_id)}}) + "\n",
                              Durability::kDurable));
  // Runs only after the durable replace succeeded; a failed write returns early through
  // VYR_TRY_STATUS.
  e2e::forget_replaced_device(data_dir);  // the new device is known to the service now
  return ok_status();
}

namespace {

// This computer's device for a step that comes before a request (made when absent): a key the
// keyring keeps out of reach is named, and the caller then sends nothing.
Result<crypto::MlsDevice> open_before_sending(const std::string& data_dir,
                                              const crypto::DeviceOptions& options) {
  auto device = e2e::open_desktop_device(data_dir, options);
  if (device.ok()) return device;
  if (auto fault = e2e::device_key_fault(data_dir, options))
    return err(*fault + " Nothing was sent.");
  return device;
}

}  // namespace

Result<std::string> local_device_public_key(const std::string& data_dir,
                                            crypto::DeviceOptions options) {
  auto device = open_before_sending(data_dir, options);
  if (!device.ok()) return std::move(device).take_error();
  // The signer's public key as lowercase hex, the form register_device and pairing send as
  // "public_key".
  return crypto::hex_lower(device->signer().public_key);
}

// Order matters: the unreadable-file check and the key read both come before register_device. That
// way no device is registered at the service when this computer could not save or present its id.
Result<std::string> owner_mls_register(AppState& state) {
  auto ctx = api_context(state);
  if (!ctx.ok()) return std::move(ctx).take_error();
  const std::string dir = data_dir_of(state);
  VYR_TRY_STATUS(refuse_unreadable_server_json(dir));
  auto key = local_device_public_key(dir);
  if (!key.ok()) return std::move(key).take_error();
  auto id = register_device(*ctx, *key, "desktop");
  if (!id.ok()) return failed(id.error());
  // Here the service has already registered the device; a failed write still returns an error, and
  // the new id is not stored.
  if (Status s = write_server_device_id(dir, id.value()); !s.ok()) return err(s.error());
  // Returns the id as a JSON string, e.g. id abc gives "\"abc\"".
  return dump(Json(id.value()));
}

Result<std::string> owner_mls_begin_pair(AppState& state) {
  auto ctx = api_context(state);
  if (!ctx.ok()) return std::move(ctx).take_error();
  Json empty = Json::object();
  // The pair call is posted with an empty JSON object as its body.
  auto reply = api_request_json(*ctx, "POST", "/v1/me/devices/pair", &empty);
  if (!reply.ok()) return failed(reply.error());
  const std::string code = text_at(reply.value(), "code");
  // A reply without a code is the only shape rejected; a missing expires_at is passed on as an
  // empty string.
  if (code.empty()) return err("parse");
  json::Writer w(false);
  w.begin_object();
  w.key("code");
  w.string(code);
  w.key("expires_at");
  w.string(text_at(reply.value(), "expires_at"));
  w.end_object();
  return w.take();
}

// Builds its request by hand rather than through api_context, and sends no session header. The
// config, data dir and client are copied under the state lock, which is released before any work.
Result<std::string> owner_mls_complete_pair(AppState& state, std::string_view code) {
  std::string http_base, dir;
  std::shared_ptr<net::HttpClient> client;
  {
    auto guard = state.lock();
    http_base = guard->config.http_base;
    dir = guard->data_dir;
    client = state.http_client;
  }
  // The key is read before the code is checked, so a device key fault is reported even for an
  // empty code.
  auto key = local_device_public_key(dir);
  if (!key.ok()) return std::move(key).take_error();
  const std::string c = trimmed(code);
  if (c.empty()) return err("parse");
  VYR_TRY_STATUS(refuse_unreadable_server_json(dir));
  if (!client) return err("no HTTP client");
  net::HttpRequest req;
  req.method = "POST";
  req.url = trim_base_url(http_base) + "/v1/me/devices/pair/complete";
  req.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  req.body = dump(Json{{"code", c}, {"label", "desktop"}, {"public_key", *key}});
  auto reply = client->send(req);
  if (!reply.ok()) return std::move(reply).take_error();
  // Any status outside 200..299 becomes an error from classify_http_error, using the body decoded
  // lossily as UTF-8.
  if (reply->status < 200 || reply->status > 299)
    return err(api_error_text(classify_http_error(reply->status, utf8_lossy(reply->body))));
  Json v;
  try {
    // This parse throws on bad JSON; the exception text becomes the error.
    v = Json::parse(reply->body);
  } catch (const Json::exception& e) {
    return err(e.what());
  }
  // A reply missing device_id, or one that is not an object, yields an empty id and the error
  // below.
  const std::string id = text_at(v, "device_id");
  if (id.empty()) return err("empty device_id");
  if (Status s = write_server_device_id(dir, id); !s.ok()) return err(s.error());
  return dump(Json(id));
}

// --- key packages ---

Result<std::string> new_key_package_b64(const std::string& data_dir,
                                        crypto::DeviceOptions options) {
  // Goes through open_before_sending, so a keyring fault is reported as "Nothing was sent." before
  // any upload.
  auto device = open_before_sending(data_dir, options);
  if (!device.ok()) return std::move(device).take_error();
  auto kp = crypto::create_key_package(*device);
  if (!kp.ok()) return std::move(kp).take_error();
  return crypto::base64_encode(*kp);
}

namespace {

// The reply of GET /v1/topics/{id}/key-packages, read strictly: a list of another shape is an
// error, never an empty list.
struct PackageRow {
  std::string device_id;
  std::string account_id;
  std::string package;
};
struct PackagesReply {
  std::vector<PackageRow> key_packages;
};

// All three fields are required, so a row missing any of them fails the whole reply instead of
// being skipped.
const json::Schema<PackageRow>& json_schema(const PackageRow*) {
  static const json::Schema<PackageRow> s("PackageRow",
                                          {json::required("device_id", &PackageRow::device_id),
                                           json::required("account_id", &PackageRow::account_id),
                                           json::required("package", &PackageRow::package)});
  return s;
}
const json::Schema<PackagesReply>& json_schema(const PackagesReply*) {
  static const json::Schema<PackagesReply> s(
      "PackagesReply", {json::required("key_packages", &PackagesReply::key_packages)});
  return s;
}

}  // namespace

ApiResult<std::vector<PendingPackage>> list_pending_packages(const ApiContext& ctx,
                                                             std::string_view topic_id) {
  auto reply = api_request_as<PackagesReply>(ctx, "GET", topic_path(topic_id, "/key-packages"));
  if (!reply.ok()) return reply.error();
  std::vector<PendingPackage> out;
  for (PackageRow& row : reply.value().key_packages)
    out.push_back({std::move(row.device_id), std::move(row.account_id), std::move(row.package)});
  return out;
}

// Needs a device id already stored in server.json and never registers. owner_mls_ask is the path
// that registers when the id is absent.
Result<std::string> owner_mls_upload_kp(AppState& state, std::string_view topic_id) {
  auto ctx = api_context(state);
  if (!ctx.ok()) return std::move(ctx).take_error();
  const std::string dir = data_dir_of(state);
  auto device_id = read_server_device_id(dir);
  if (!device_id.ok()) return std::move(device_id).take_error();
  auto package = new_key_package_b64(dir);
  if (!package.ok()) return std::move(package).take_error();
  auto sent = upload_key_package(*ctx, trimmed(topic_id), *device_id, *package);
  if (!sent.ok()) return failed(sent.error());
  // Success is the JSON literal null.
  return std::string("null");
}

Result<std::string> owner_mls_ask(AppState& state, std::string_view topic_id) {
  auto ctx = api_context(state);
  if (!ctx.ok()) return std::move(ctx).take_error();
  const std::string topic = trimmed(topic_id);
  if (topic.empty()) return err("enter a topic id");
  const std::string dir = data_dir_of(state);
  // Asking to join is refused once this computer's device is in the topic's group.
  if (e2e::in_topic_group(dir, topic)) return err("This computer is already in that topic.");
  auto key = local_device_public_key(dir);
  if (!key.ok()) return std::move(key).take_error();
  std::string device_id;
  // Three cases. A stored id is reused. An unreadable file stops here with its repair advice. A
  // missing or damaged file leads to a fresh registration whose id is written before any key
  // package goes out.
  if (auto stored = read_server_device_id(dir); stored.ok()) {
    device_id = *stored;
  } else if (unreadable_stored_file(server_json_path(dir))) {
    return std::move(stored).take_error();
  } else {
    auto id = register_device(*ctx, *key, "desktop");
    if (!id.ok()) return failed(id.error());
    device_id = id.value();
    if (Status s = write_server_device_id(dir, device_id); !s.ok()) return err(s.error());
  }
  auto package = new_key_package_b64(dir);
  if (!package.ok()) return std::move(package).take_error();
  auto sent = upload_key_package(*ctx, topic, device_id, *package);
  if (!sent.ok()) return failed(sent.error());
  // Returns the device id the package was uploaded under, as a JSON string.
  return dump(Json(device_id));
}

Result<std::string> owner_mls_pending(AppState& state, std::string_view topic_id) {
  auto ctx = api_context(state);
  if (!ctx.ok()) return std::move(ctx).take_error();
  auto rows = list_pending_packages(*ctx, trimmed(topic_id));
  if (!rows.ok()) return failed(rows.error());
  json::Writer w(false);
  w.begin_array();
  for (const PendingPackage& p : rows.value()) {
    w.begin_object();
    w.key("device_id");
    w.string(p.device_id);
    w.key("account_id");
    w.string(p.account_id);
    w.key("package");
    // The field is kept but always sent empty, so every listed row has the same four keys.
    w.string("");  // the key package itself stays out of the page
    w.end_object();
  }
  w.end_array();
  return w.take();
}

Result<std::string> owner_mls_add(AppState& state, std::string_view topic_id,
                                  std::string_view device_id, std::string_view account_id) {
  auto ctx = api_context(state);
  if (!ctx.ok()) return std::move(ctx).take_error();
  // Only the topic and device id are trimmed here; account_id is trimmed later, when the commit is
  // built.
  const std::string topic = trimmed(topic_id), device = trimmed(device_id);
  auto rows = list_pending_packages(*ctx, topic);
  if (!rows.ok()) return failed(rows.error());
  const PendingPackage* row = nullptr;
  // Matches on device_id alone and takes the first row; account_id is not used to choose the
  // package.
  for (const PendingPackage& p : rows.value())
    if (p.device_id == device) {
      row = &p;
      break;
    }
  if (!row) return err("no key package for that device");
  const std::string dir = data_dir_of(state);

  // The package is decoded before staging, so bad base64 fails before any commit is staged.
  auto package = crypto::base64_decode(row->package);
  if (!package.ok()) return std::move(package).take_error();
  e2e::PostingCommit posting_commit(topic);
  // stage_group_change first settles an earlier staged commit for this topic against the service's
  // log. It refuses while the outcome of that earlier commit is undecided.
  auto staged = detail::stage_group_change(*ctx, dir, topic, [&](crypto::MlsDevice& mine) {
    return crypto::stage_add_member(mine, topic, *package);
  });
  if (!staged.ok())
    return detail::group_change_answer(*ctx, dir, topic, std::move(staged).take_error());
  const AddCommit add = detail::add_commit_of(*staged, trimmed(account_id), device);
  // post_staged_commit notes the exact body before posting, so it can be resent.
  // finish_group_change then merges on kTaken, discards on kRefused, and reads the commit log when
  // the answer is unknown.
  auto change = detail::finish_group_change(
      *ctx, dir, topic, *staged,
      detail::post_staged_commit(*ctx, dir, topic, *staged, detail::add_commit_body(add)));
  // Every outcome but kMerged (came second, refused, may take effect, not merged) becomes an error
  // worded by group_change_error.
  if (change.outcome != detail::GroupChange::Outcome::kMerged)
    return detail::group_change_answer(*ctx, dir, topic, err(detail::group_change_error(change)));
  // Success yields "null", or a JSON string telling earlier decided changes when there are any.
  return detail::group_change_answer(*ctx, dir, topic, ok_status());
}

}  // namespace vyr::owner
