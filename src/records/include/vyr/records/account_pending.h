// Account changes waiting for their account: what the user changed here while signed in that the
// account has not taken yet (its do-not-disturb and grouping switches, the topics followed and
// unfollowed here). They are kept in account_pending.json beside config.json, each set under the
// account it was made for, so that they survive a restart and are never sent with another account's
// session.
//
// account_pending.json is one JSON object {"accounts": [...]}, written pretty (two-space
// indentation) and replaced durably (these changes exist nowhere else). Each element:
//   {"account_id": "acc_…", "session": "<session tag>",
//    "settings": {"dnd": false, "group_by_run": true},   (absent when none waits)
//    "unfollows": ["t_…"],
//    "follows": [{"topic_id": "t_…", "local_alias": "", "muted": false, "hidden": false,
//                 "loudness": 3, "digest": "off", "keyed": true}]}   (absent when none waits;
//                 "keyed" absent when false)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/util/result.h"

namespace vyr {

inline constexpr char kAccountPendingFileName[] = "account_pending.json";

// The account-wide switches as they were set here.
struct PendingSettings {
  bool dnd = false;
  bool group_by_run = false;
  bool operator==(const PendingSettings&) const = default;
};

// A topic followed here for an account, with the preferences it was followed with: the account
// takes it with them even when this computer no longer follows it by then (another account's
// list was followed here meanwhile).
struct PendingFollow {
  std::string topic_id;
  std::string local_alias;
  bool muted = false;
  bool hidden = false;
  uint8_t loudness = 3;
  std::string digest = "off";
  // Followed with a topic key (a private topic, read with the key this computer holds): the
  // account is sent it only while that key is still here.
  bool keyed = false;
  bool operator==(const PendingFollow&) const = default;
};

// The changes waiting for one account.
struct AccountPending {
  // The account they were made for, as the service names it; "" while the service has not yet
  // confirmed which account the session belongs to.
  std::string account_id;
  // A digest of the session they were made under (never the session itself): it ties them to
  // their account until the account id is known.
  std::string session;
  std::optional<PendingSettings> settings;  // the switches to send; absent when none wait
  std::vector<std::string> unfollows;       // topic ids the account must drop, no duplicates
  std::vector<PendingFollow> follows;       // topics the account must follow, one per id

  bool empty() const { return !settings && unfollows.empty() && follows.empty(); }
  bool operator==(const AccountPending&) const = default;
};

// Reads data_dir/account_pending.json. Missing: nothing waits. A file that is not the record
// above (or cannot be read) counts as missing and is handled by load_stored_file (kept aside as
// damaged, or left in place when this process may not read it), with one WARN.
std::vector<AccountPending> load_account_pending(const std::string& data_dir);

// Parses the text of account_pending.json; all or nothing.
Result<std::vector<AccountPending>> parse_account_pending(std::string_view text);

// The text save_account_pending writes.
std::string account_pending_json_text(const std::vector<AccountPending>& pending);

// Replaces data_dir/account_pending.json with `pending`, flushed to the disk. The error reads
// "cannot save <path>: <os error>" (the first failure of a run also logs one WARN).
Status save_account_pending(const std::string& data_dir,
                            const std::vector<AccountPending>& pending);

}  // namespace vyr
