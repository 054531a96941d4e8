/*
 * Keeps, per account, the changes made on this computer that the service has not yet taken:
 * settings switches, follows and unfollows, held in data.account_pending and written by
 * save_pending. An entry is matched to the signed-in user by account id when both sides have one,
 * else by a SHA-256 tag of the session. Changes are queued through signed_in_pending, which
 * creates the entry on demand. When the service names the account, confirm_account merges the
 * entry with older entries of that account. Before a different session is entered, leave_session
 * keeps named entries and drops unnamed ones.
 */
#include "vyr/account/pending.h"

#include <algorithm>

#include "vyr/inbox/body.h"
#include "vyr/inbox/unfollow.h"
#include "vyr/net/api.h"
#include "vyr/util/log.h"

namespace vyr::account {
namespace {

// Gives the settings the switches waiting for the signed-in account. True when some wait.
bool take_waiting_settings(AppData& data) {
  const AccountPending* p = pending_for(data, current_account(data));
  if (p == nullptr || !p->settings) return false;
  data.config.dnd = p->settings->dnd;
  data.config.group_by_run = p->settings->group_by_run;
  return true;
}

// An empty digest is recorded as "off", so a subscription with digest "" and one with "off" give
// equal PendingFollows and refresh_follow sees no change between them.
PendingFollow pending_follow_of(const Subscription& s, bool keyed) {
  return {.topic_id = s.topic_id,
          .local_alias = s.local_alias,
          .muted = s.muted,
          .hidden = s.hidden,
          .loudness = s.loudness,
          .digest = s.digest.empty() ? "off" : s.digest,
          .keyed = keyed};
}

PendingFollow* find_follow(AccountPending& p, const std::string& topic_id) {
  for (auto& f : p.follows)
    if (f.topic_id == topic_id) return &f;
  return nullptr;
}

bool contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

// An empty session gives an empty tag, which made_for treats as nobody.
std::string session_tag(std::string_view session) {
  return session.empty() ? "" : inbox::sha256_hex(session);
}

// The account id counts only while a session exists; signed out, both parts are empty and no entry
// matches.
AccountRef current_account(const AppData& data) {
  return {session_tag(data.session), data.session.empty() ? "" : data.account_id};
}

// Example: entry {account a1, tag T1} and who {T2, a1} match by account; who {T1, ""} matches by
// tag; entry {"", T1} with who {T1, a1} falls through to the tag and matches.
bool made_for(const AccountPending& pending, const AccountRef& who) {
  if (who.session.empty()) return false;
  if (!pending.account_id.empty() && !who.account_id.empty())
    return pending.account_id == who.account_id;
  return pending.session == who.session;
}

AccountPending* pending_for(AppData& data, const AccountRef& who) {
  for (auto& p : data.account_pending)
    if (made_for(p, who)) return &p;
  return nullptr;
}

// Null when signed out. The returned pointer points into the vector, so a later push_back or erase
// there invalidates it.
AccountPending* signed_in_pending(AppData& data) {
  if (!require_session(data.session).ok()) return nullptr;
  const AccountRef who = current_account(data);
  if (AccountPending* p = pending_for(data, who)) return p;
  data.account_pending.push_back(
      AccountPending{.account_id = who.account_id, .session = who.session});
  return &data.account_pending.back();
}

Status note_settings_change(AppData& data) {
  AccountPending* p = signed_in_pending(data);
  if (p == nullptr) return ok_status();
  const PendingSettings now{data.config.dnd, data.config.group_by_run};
  // The optional equals `now` only when it is set and holds the same switches.
  if (p->settings == now) return ok_status();  // nothing new to record
  p->settings = now;
  return save_pending(data);
}

// Returns whether the account's entry changed. Signed out, the topic goes to the config's own
// pending list instead. Following drops a queued unfollow of the same topic, and an already queued
// follow is refreshed, never duplicated.
bool queue_follow(AppData& data, const Subscription& followed, bool keyed) {
  AccountPending* p = signed_in_pending(data);
  if (p == nullptr) {
    queue_pending_follow(data.config, followed.topic_id);
    return false;
  }
  bool changed = std::erase(p->unfollows, followed.topic_id) > 0;
  if (find_follow(*p, followed.topic_id) == nullptr) {
    p->follows.push_back(pending_follow_of(followed, keyed));
    changed = true;
  }
  // Right after a push_back, refresh_follow finds an equal record and returns false; `changed`
  // keeps the result true.
  return refresh_follow(data, followed, keyed) || changed;
}

// Only updates a follow already queued for the signed-in user; it never adds one.
bool refresh_follow(AppData& data, const Subscription& now, bool keyed) {
  AccountPending* p = pending_for(data, current_account(data));
  PendingFollow* f = p == nullptr ? nullptr : find_follow(*p, now.topic_id);
  if (f == nullptr || *f == pending_follow_of(now, keyed)) return false;
  *f = pending_follow_of(now, keyed);
  return true;
}

bool cancel_follows(AppData& data, const std::vector<std::string>& ids) {
  const bool signed_out = !require_session(data.session).ok();
  const AccountRef who = current_account(data);
  bool changed = false;
  for (auto& p : data.account_pending) {
    // Signed out, the topics are removed from every account's entry; signed in, only from entries
    // matching the current user.
    if (!signed_out && !made_for(p, who)) continue;
    changed |= std::erase_if(p.follows,
                             [&](const PendingFollow& f) { return contains(ids, f.topic_id); }) > 0;
  }
  return changed;
}

size_t change_count(const AccountPending& pending) {
  // All switches together count as one change, so {settings, 2 unfollows, 1 follow} gives 4.
  return (pending.settings ? 1 : 0) + pending.unfollows.size() + pending.follows.size();
}

std::string dropped_changes_text(size_t count) {
  if (count == 1) return "1 change to your account settings was not sent and was dropped";
  return std::to_string(count) + " changes to your account settings were not sent and were dropped";
}

Status save_pending(AppData& data) {
  // Drops entries that hold nothing, such as ones signed_in_pending created that never received a
  // change, before writing.
  std::erase_if(data.account_pending, [](const AccountPending& p) { return p.empty(); });
  return save_account_pending(data.data_dir, data.account_pending);
}

void confirm_account(AppData& data, std::string_view session, std::string_view account_id,
                     platform::CredentialStore* store) {
  // A reply for a session other than the current one, or one naming no account, changes nothing.
  if (account_id.empty() || session.empty() || data.session != session) return;
  data.account_id = std::string(account_id);
  const std::string tag = session_tag(session);
  // The changes made under this session, and older ones of the same account (from an earlier
  // session of it): from now on one set, under the account.
  auto& all = data.account_pending;
  // An entry with this tag that is already bound to another account is not taken as this
  // session's.
  const auto mine = std::find_if(all.begin(), all.end(), [&](const AccountPending& p) {
    return p.session == tag && (p.account_id.empty() || p.account_id == account_id);
  });
  bool changed = false;
  std::vector<std::string> ended;  // older follows of topics this session removed
  if (mine != all.end()) {
    // The unmerged copy tells this session's own follows and unfollows apart from those merged in
    // from older entries.
    AccountPending own = *mine;  // what this session itself changed
    AccountPending joined = *mine;
    joined.account_id = std::string(account_id);
    // Naming an entry that had no account is itself a change to write.
    changed = mine->account_id.empty();
    std::vector<AccountPending> others;
    for (auto it = all.begin(); it != all.end(); ++it) {
      if (it == mine) continue;
      // Entries of other accounts are kept in their order; every other entry of this account is
      // folded into `joined` and not kept.
      if (it->account_id != account_id) {
        others.push_back(std::move(*it));
        continue;
      }
      // The session's own changes are the newer ones: its switches, and its follows and removals
      // over the older ones of the same topics.
      if (!joined.settings) joined.settings = it->settings;
      // An older unfollow survives unless this session followed that topic again.
      for (const auto& id : it->unfollows)
        if (!contains(joined.unfollows, id) && find_follow(own, id) == nullptr)
          joined.unfollows.push_back(id);
      // Example: an older entry follows X and this session unfollowed X, so X goes to `ended` and
      // the older follow is dropped; an older follow of Y, absent from `joined`, is added.
      for (const auto& f : it->follows) {
        if (contains(own.unfollows, f.topic_id))
          ended.push_back(f.topic_id);
        else if (find_follow(joined, f.topic_id) == nullptr)
          joined.follows.push_back(f);
      }
      changed = true;
    }
    others.push_back(std::move(joined));
    // Replaces the whole list; `mine` and every iterator into it are invalid from here.
    all = std::move(others);
  } else {
    // What waits for the account from an earlier session of it now goes with this session, which
    // after a restart then finds it before the service names the account again.
    for (auto& p : all) {
      // This session had no entry of its own, so entries of this account are rebound to its tag.
      if (p.account_id != account_id || p.session == tag) continue;
      p.session = tag;
      changed = true;
    }
  }
  // A failed write is ignored; the merged entries stay in memory.
  if (changed) (void)save_pending(data);
  // A key kept for an ended follow is needed only by a topic still followed here, or waiting.
  for (const auto& id : ended) inbox::release_topic_key(store, data, id);
  // Merged switches go into the config, which is then written.
  if (take_waiting_settings(data)) (void)save_config_file(data);
}

bool enter_session(AppData& data, const std::string& session, const std::string& account_id,
                   size_t* dropped) {
  // Only a switch to a different session leaves the old one; re-entering the same session, or
  // entering from signed out, drops nothing.
  const size_t lost =
      !data.session.empty() && data.session != session ? leave_session(data) : size_t{0};
  if (dropped != nullptr) *dropped = lost;
  // Re-entering the same session without an id keeps the known id; otherwise it is replaced,
  // possibly with an empty one.
  if (data.session != session || !account_id.empty()) data.account_id = account_id;
  data.session = session;
  // A name pulled for another account (or for an account not known) is not this one's.
  if (data.account_id.empty() || data.account_id != data.display_name_account) {
    data.display_name.clear();
    data.display_name_account.clear();
  }
  // True when switches waiting for this account were copied into the config, telling callers not
  // to overwrite them with the service's copy.
  return take_waiting_settings(data);
}

bool changes_wait_unnamed(AppData& data) {
  const AccountPending* p = pending_for(data, current_account(data));
  // True only for an unnamed, non-empty entry of the current session: the one leave_session would
  // drop.
  return p != nullptr && p->account_id.empty() && !p->empty();
}

size_t leave_session(AppData& data) {
  if (data.session.empty()) return 0;
  const AccountRef who = current_account(data);
  data.account_id.clear();
  auto it = std::find_if(data.account_pending.begin(), data.account_pending.end(),
                         [&](const AccountPending& p) { return made_for(p, who); });
  // Only the first matching entry is looked at.
  if (it == data.account_pending.end() || it->empty()) return 0;
  // A named entry stays in the list for that account's next sign-in.
  if (!it->account_id.empty()) {
    log_info("account changes not yet sent are kept for " + it->account_id +
             " until it signs in again");
    return 0;
  }
  const size_t dropped = change_count(*it);
  log_warn(
      "account changes not yet sent were dropped with the session: the service never named its "
      "account");
  // Erased before save_pending writes the list.
  data.account_pending.erase(it);
  (void)save_pending(data);
  return dropped;
}

}  // namespace vyr::account
