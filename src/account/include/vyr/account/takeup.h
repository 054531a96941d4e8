// What a start could not read from the credential store (a locked keyring, a Secret Service that
// did not answer) is taken up once the store tells that it may be within reach, without a
// restart: the session (and what a start does for a signed-in computer), the device key (and
// what a start does with one, minting none in its place), the API token and the followed
// topics' keys (a new sync generation reads them again). On a desktop that signs in by itself,
// the login keyring is opened after the app has started: this is how the app usually gets its
// secrets there.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "vyr/state/app_state.h"

namespace vyr::account {

struct TakeUpHooks {
  // The settings view as JSON, sent to the page as "vyr-account" when the account this
  // computer is signed in to, or its device key, was taken up (before and after the steps that
  // follow it). It takes the AppData lock itself. Empty: nothing is sent.
  std::function<std::string(AppState& state)> view;
};

// Follows the reach of `state`'s credential store (CredentialStore::watch_reach): each time the
// store tells of it, take_up_unread runs on a task of its own, never on the store's thread; while
// one runs, the announcements that come are taken up by one more run after it. One run starts at
// once as well, for an announcement that came before this call. The store keeps only a weak
// reference to the state: once the state is gone, or a stop has begun, nothing more is done.
// Call once per state, after its host hooks are set.
void watch_credential_reach(const std::shared_ptr<AppState>& state, TakeUpHooks hooks);

// One take-up, on the calling thread, which must not hold the AppData lock. Reads again what
// AppData marks as unread (AppData::unread, AppData::unread_topic_keys), without the lock, and
// takes, under the lock, only what the store now answers and only where the mark still stands
// (a sign-in, sign-out or saved token since is the user's newer state); then:
//   - a session taken (or a device key taken while signed in): the view is sent, the account
//     chain runs (merge, follows, profile, restart_sync), and the view is sent again;
//   - a device key taken while signed out: the device follows are pushed (what waited for it);
//     a stored key that now reads as absent: the start's mint is made now (ensure_device_key);
//   - otherwise, a topic key or the API token now readable: restart_sync.
// Nothing marked, or nothing readable yet: nothing at all (no request, no restart).
void take_up_unread(const std::shared_ptr<AppState>& state, const TakeUpHooks& hooks);

}  // namespace vyr::account
