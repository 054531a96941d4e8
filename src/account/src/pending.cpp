#include "vyr/account/pending.h"

#include <algorithm>

#include "vyr/inbox/body.h"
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

}  // namespace

std::string session_tag(std::string_view session) {
  return session.empty() ? "" : inbox::sha256_hex(session);
}

AccountRef current_account(const AppData& data) {
  return {session_tag(data.session), data.session.empty() ? "" : data.account_id};
}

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

Status note_settings_change(AppData& data) {
  if (!require_session(data.session).ok()) return ok_status();
  const AccountRef who = current_account(data);
  AccountPending* p = pending_for(data, who);
  if (p == nullptr) {
    data.account_pending.push_back(
        AccountPending{.account_id = who.account_id, .session = who.session});
    p = &data.account_pending.back();
  }
  const PendingSettings now{data.config.dnd, data.config.group_by_run};
  if (p->settings == now) return ok_status();  // nothing new to record
  p->settings = now;
  return save_pending(data);
}

Status save_pending(AppData& data) {
  std::erase_if(data.account_pending, [](const AccountPending& p) { return p.empty(); });
  return save_account_pending(data.data_dir, data.account_pending);
}

void confirm_account(AppData& data, std::string_view session, std::string_view account_id) {
  if (account_id.empty() || session.empty() || data.session != session) return;
  data.account_id = std::string(account_id);
  const std::string tag = session_tag(session);
  // The changes made under this session, and older ones of the same account (from an earlier
  // session of it): from now on one set, under the account.
  auto& all = data.account_pending;
  const auto mine = std::find_if(all.begin(), all.end(), [&](const AccountPending& p) {
    return p.session == tag && (p.account_id.empty() || p.account_id == account_id);
  });
  bool changed = false;
  if (mine != all.end()) {
    AccountPending joined = *mine;
    joined.account_id = std::string(account_id);
    changed = mine->account_id.empty();
    std::vector<AccountPending> others;
    for (auto it = all.begin(); it != all.end(); ++it) {
      if (it == mine) continue;
      if (it->account_id != account_id) {
        others.push_back(std::move(*it));
        continue;
      }
      // The session's own switches are the newer ones.
      if (!joined.settings) joined.settings = it->settings;
      for (const auto& id : it->unfollows)
        if (std::find(joined.unfollows.begin(), joined.unfollows.end(), id) ==
            joined.unfollows.end())
          joined.unfollows.push_back(id);
      changed = true;
    }
    others.push_back(std::move(joined));
    all = std::move(others);
  } else {
    // What waits for the account from an earlier session of it now goes with this session, which
    // after a restart then finds it before the service names the account again.
    for (auto& p : all) {
      if (p.account_id != account_id || p.session == tag) continue;
      p.session = tag;
      changed = true;
    }
  }
  if (changed) (void)save_pending(data);
  if (take_waiting_settings(data)) (void)save_config_file(data);
}

bool enter_session(AppData& data, const std::string& session, const std::string& account_id) {
  if (!data.session.empty() && data.session != session) leave_session(data);
  if (data.session != session || !account_id.empty()) data.account_id = account_id;
  data.session = session;
  // A name pulled for another account (or for an account not known) is not this one's.
  if (data.account_id.empty() || data.account_id != data.display_name_account) {
    data.display_name.clear();
    data.display_name_account.clear();
  }
  return take_waiting_settings(data);
}

void leave_session(AppData& data) {
  if (data.session.empty()) return;
  const AccountRef who = current_account(data);
  data.account_id.clear();
  auto it = std::find_if(data.account_pending.begin(), data.account_pending.end(),
                         [&](const AccountPending& p) { return made_for(p, who); });
  if (it == data.account_pending.end()) return;
  if (!it->account_id.empty()) {
    log_info("account changes not yet sent are kept for " + it->account_id +
             " until it signs in again");
    return;
  }
  log_warn(
      "account changes not yet sent were dropped with the session: the service never named its "
      "account");
  data.account_pending.erase(it);
  (void)save_pending(data);
}

}  // namespace vyr::account
