/*
 * Defines the JSON shapes of the pending account changes and reads and writes account_pending.json
 * through them. The json_schema overloads are found by json::parse and json::write_value, and a
 * private wrapper type supplies the outer {"accounts": [...]} object. Loading parses the file
 * through load_stored_file and keeps the result only when the whole file parses. Saving writes the
 * pretty text durably.
 */
#include "vyr/records/account_pending.h"

#include "vyr/util/file.h"
#include "vyr/util/json.h"

namespace vyr {

const json::Schema<PendingSettings>& json_schema(const PendingSettings*) {
  // Both switches are required, so a settings object missing either key fails the whole file.
  static const json::Schema<PendingSettings> s(
      "PendingSettings", {json::required("dnd", &PendingSettings::dnd),
                          json::required("group_by_run", &PendingSettings::group_by_run)});
  return s;
}

const json::Schema<PendingFollow>& json_schema(const PendingFollow*) {
  // Only topic_id is required; the other keys keep the struct's defaults when missing.
  static const json::Schema<PendingFollow> s(
      "PendingFollow",
      {json::required("topic_id", &PendingFollow::topic_id),
       json::field("local_alias", &PendingFollow::local_alias),
       json::field("muted", &PendingFollow::muted), json::field("hidden", &PendingFollow::hidden),
       json::field("loudness", &PendingFollow::loudness),
       json::field("digest", &PendingFollow::digest),
       json::field("keyed", &PendingFollow::keyed).omit_if_absent([](const PendingFollow& f) {
         // keyed is written only when true, so a false one is left out of the file.
         return !f.keyed;
       })});
  return s;
}

const json::Schema<AccountPending>& json_schema(const AccountPending*) {
  // Follows are written only when some wait, so files of the earlier shape read and write alike.
  static const json::Schema<AccountPending> s(
      "AccountPending",
      {json::field("account_id", &AccountPending::account_id),
       json::field("session", &AccountPending::session),
       json::field_omit_absent("settings", &AccountPending::settings),
       json::field("unfollows", &AccountPending::unfollows),
       json::field("follows", &AccountPending::follows).omit_if_absent([](const AccountPending& p) {
         return p.follows.empty();
       })});
  return s;
}

namespace {

// The outer object of the file, whose accounts key is required.
struct AccountPendingFile {
  std::vector<AccountPending> accounts;
};

const json::Schema<AccountPendingFile>& json_schema(const AccountPendingFile*) {
  static const json::Schema<AccountPendingFile> s(
      "AccountPendingFile", {json::required("accounts", &AccountPendingFile::accounts)});
  return s;
}

std::string pending_path(const std::string& data_dir) {
  return data_dir + "/" + kAccountPendingFileName;
}

}  // namespace

Result<std::vector<AccountPending>> parse_account_pending(std::string_view text) {
  auto file = json::parse<AccountPendingFile>(text);
  if (!file.ok()) return std::move(file).take_error();
  return std::move(file->accounts);
}

std::string account_pending_json_text(const std::vector<AccountPending>& pending) {
  json::Writer w(/*pretty=*/true);
  w.begin_object();
  w.key("accounts");
  json::write_value(w, pending);
  w.end_object();
  // A final line feed is appended to the writer's text.
  return w.take() + "\n";
}

std::vector<AccountPending> load_account_pending(const std::string& data_dir) {
  std::vector<AccountPending> out;
  // out is set only when the callback succeeds, so a damaged or unreadable file leaves the result
  // empty.
  load_stored_file(pending_path(data_dir), [&](std::string_view bytes) -> Status {
    auto parsed = parse_account_pending(bytes);
    if (!parsed.ok()) return std::move(parsed).take_error();
    out = std::move(parsed).value();
    return {};
  });
  return out;
}

Status save_account_pending(const std::string& data_dir,
                            const std::vector<AccountPending>& pending) {
  // What the user did exists nowhere else until the account takes it.
  return save_store_file(pending_path(data_dir), account_pending_json_text(pending),
                         Durability::kDurable);
}

}  // namespace vyr
