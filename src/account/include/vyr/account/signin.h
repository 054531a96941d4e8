// Signing in and out: Google (OpenID Connect, authorization code with PKCE through the loopback
// listener), an e-mailed one-time link, a pasted session; the session's credential-store entry,
// the common end of every sign-in (apply_native_login, after_sign_in) and sign-out.
//
// Secrets (PKCE verifier, state, nonce, authorization code, one-time token, session) are never
// logged; the verifier leaves this computer only in the code exchange.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vyr/account/preferences.h"  // ViewFn
#include "vyr/platform/credential_store.h"
#include "vyr/state/app_state.h"
#include "vyr/util/result.h"

namespace vyr::account {

// ---- OpenID Connect pieces ----

// Google's authorization endpoint.
inline constexpr std::string_view kGoogleAuthEndpoint =
    "https://accounts.google.com/o/oauth2/v2/auth";

// RFC 4648 section 5 alphabet, no "=" padding.
std::string base64url_nopad(std::string_view bytes);
// 32 random bytes from the operating system's generator, base64url: 43 characters.
std::string pkce_verifier();
// base64url of SHA-256 over the verifier's characters: 43 characters.
std::string pkce_challenge(std::string_view verifier);
// 16 random bytes, base64url: 22 characters (the state, then the nonce).
std::string random_nonce16();
// The authorization URL with its eight query members in order (client_id, redirect_uri,
// response_type=code, scope, state, nonce, code_challenge, code_challenge_method=S256), each
// variable value percent-encoded (unreserved bytes kept).
std::string google_auth_url(std::string_view client_id, std::string_view redirect_uri,
                            std::string_view state, std::string_view nonce,
                            std::string_view challenge);
// "404 Not Found"; a code without a standard reason is followed by "<unknown status code>".
std::string http_status_text(uint16_t status);

// ---- the session reply ----

struct NativeProfile {
  std::string account_id;
  std::string primary_email;
  std::string display_name;
  std::string avatar_url;
};
struct NativeSettings {
  bool group_by_run = false;
  bool dnd = false;
};
// The reply of the code exchange and of the one-time link's consumption.
struct NativeLogin {
  std::string session;  // required
  std::string account_id;
  std::optional<NativeProfile> profile;    // null or absent: none
  std::optional<NativeSettings> settings;  // null or absent: none
};
Result<NativeLogin> parse_native_login(std::string_view text);

// The JSON "error" string of a refusal body, else the status as three digits.
std::string auth_error_text(std::string_view body, uint16_t status);

// The one-time token in whatever was pasted (a bare "ml_" token or a link whose ml or token
// query value starts with "ml_"), or nothing.
std::optional<std::string> magic_link_token(std::string_view pasted);

// ---- what the layers above supply ----

struct SignInHooks {
  // The settings view as JSON, built under the lock.
  ViewFn view;
  // Starts the system browser on a URL and waits for the starter ("bad url", the spawn text,
  // "could not open browser (…)"). Tests stand in for the browser here.
  std::function<Status(const std::string& url)> open_browser;
  // The taskbar button follows the window again after a failed attempt.
  std::function<void()> sync_taskbar;
  // The account steps of after_sign_in before restart_sync. Empty: the account library's own
  // chain.
  std::function<void(const std::shared_ptr<AppState>&)> account_chain;
  // The user canceled the Google sign-in that waits for the browser. Empty: only the browser
  // or the time-out ends the wait.
  std::function<bool()> cancelled;
};

// ---- the session store ----

// A non-empty token is written to the "vyr_sess" entry and read back (true when it now holds
// it); an empty one deletes the entry.
bool store_session(platform::CredentialStore* store, std::string_view token);
// Deletes the "vyr_sess" entry. An entry the store could not remove (a locked keyring keeps
// it) is logged at WARN, saying whether the store now reads it as gone (the fallback store marks
// such a removal: the session is then never used again) or a later start may still find it.
void delete_session(platform::CredentialStore* store);

// ---- the common end of a sign-in ----

// Refuses a session that does not look like a token ("server did not return a session",
// nothing changed); else stores it, sets session, e-mail and (with settings) the two flags,
// writes config.json, runs after_sign_in and answers the view.
Result<std::string> apply_native_login(const std::shared_ptr<AppState>& state,
                                       const NativeLogin& login, const SignInHooks& hooks);
// The account chain, then restart_sync. Never fails.
void after_sign_in(const std::shared_ptr<AppState>& state, const SignInHooks& hooks);

// ---- IPC command bodies ----

Result<std::string> google_signin(const std::shared_ptr<AppState>& state, const SignInHooks& hooks);
// The session as a JSON string, or "not signed in".
Result<std::string> peek_session(AppState& state);
// Never fails: answers the view. Changes waiting for the session whose account the service has
// not named are first tied to it (GET /v1/me with the session); when that fails they are dropped
// and the view carries "notice": "N change(s) to your account settings was/were not sent and
// was/were dropped". A sign-in over another session does the same and says so the same way.
std::string google_signout(const std::shared_ptr<AppState>& state, const SignInHooks& hooks);
// "null", "invalid_email", or the service's refusal.
Result<std::string> magic_link_request(AppState& state, std::string_view email);
Result<std::string> magic_link_complete(const std::shared_ptr<AppState>& state,
                                        std::string_view link, const SignInHooks& hooks);
Result<std::string> sign_in_with_session(const std::shared_ptr<AppState>& state,
                                         std::string_view session, const SignInHooks& hooks);

}  // namespace vyr::account
