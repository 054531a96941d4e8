// The core's part of start-up and of the set-up hook, without the desktop shell: the shell's
// run_app decides the folders and calls start_core first thing, and its setup_app calls
// setup_core.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "vyr/config/config.h"
#include "vyr/net/http_client.h"
#include "vyr/platform/credential_store.h"
#include "vyr/state/app_state.h"
#include "vyr/util/env.h"
#include "vyr/util/result.h"

namespace vyr {

// Where one start of the app keeps its files.
struct StartFolders {
  // The application folder (application_dir); empty when none can be found, and then
  // `app_dir_error` says why.
  std::filesystem::path app_dir;
  std::string app_dir_error;
  // The log file (log_file_path).
  std::string log_path;
};

// Decides the folders of this start from `env` together with what .env of the current directory
// will add to it (variables not set yet; `env` itself is not changed: the set-up hook sets them
// later). Every part of start-up that lives in a folder takes it from here (the instance lock and
// bus name, the log, the credential store, the settings and stores), so a .env that names a
// folder moves all of them, and two starts that name one folder, either way, find each other.
StartFolders decide_start_folders(const Env& env);

struct CoreStart {
  std::string log_path;
  // The store tokens and signature keys live in (also given to setup_core).
  std::shared_ptr<platform::CredentialStore> credentials;
};

// In this order: opens the log file (`folders.log_path`), installs the crash hook, logs
// "process start version=0.2.3 os=linux arch=x86_64" and "log path={}", chooses the credential
// store (the Secret Service, else the 0600 file in `folders.app_dir`, with one WARN; the file
// there when `env` has VYR_SECRET_STORE=file; each read once, see make_remembering_store;
// `credentials` when given), and installs a
// KeychainVault over it as the signature vault (a failure is logged at INFO as
// "mls signature vault: {}"). Never fails.
// `stopping` (may be empty) tells the chosen Secret Service store that the process is ending, so
// that a wait on a keyring that does not answer is cut short (make_secret_service_store).
// Call once, on the main thread, before any other thread exists.
CoreStart start_core(const Env& env, const StartFolders& folders,
                     std::shared_ptr<platform::CredentialStore> credentials = nullptr,
                     std::function<bool()> stopping = {});

// Installs a KeychainVault over `credentials` as the encryption library's signature vault; a
// failure ("signature vault lock", "signature vault already installed") is logged at INFO as
// "mls signature vault: {}" and the vault already there stays.
void install_keychain_vault(std::shared_ptr<platform::CredentialStore> credentials);

struct CoreSetupOptions {
  Endpoints endpoints = Endpoints::from_build();
  // Client settings; SSL_CERT_FILE and the proxy variables are added from the environment.
  net::HttpClientOptions http;
  // Where config.json and the stores live: the folder decide_start_folders chose for this start.
  // Empty: setup_core decides it the same way once it has read .env.
  std::filesystem::path app_dir;
  // Reads envelopes.json and digest.json into `data` (owned by the inbox code). Optional.
  std::function<void(AppData& data)> load_stores;
};

// The set-up hook's core steps, in order: reads .env from the current directory, creates the
// application directory (0700) and logs "config path={}", loads the settings and tokens
// (moving secrets out of config.json into the credential store; the entries the store could not
// read are marked in AppData::unread and logged, one WARN each, and nothing is moved over them),
// reads the followed topics' keys
// ahead (CredentialStore::read_ahead), the account changes still
// waiting for their account (account_pending.json) and the stores, sets the
// initial connection status, builds the HTTPS client and creates the AppState (its host hooks
// empty: the shell fills them before it starts any task). Writes no file
// but credential-store entries. Fails with one line when the application directory cannot be
// found or created or the HTTPS client cannot be built.
Result<std::shared_ptr<AppState>> setup_core(Env& env,
                                             std::shared_ptr<platform::CredentialStore> credentials,
                                             CoreSetupOptions options = {});

// connecting when both bases are set and something is followed (a subscription with a topic id,
// or with no subscriptions the legacy topic_id); not_configured otherwise.
ConnectionStatus initial_status(const Config& config);

}  // namespace vyr
