#include "vyr/state/startup.h"

#include <fstream>

#include "vyr/config/build_constants.h"
#include "vyr/config/keychain.h"
#include "vyr/config/keychain_vault.h"
#include "vyr/config/settings.h"
#include "vyr/crypto/vault.h"
#include "vyr/util/crash.h"
#include "vyr/util/log.h"

namespace vyr {

void install_keychain_vault(std::shared_ptr<platform::CredentialStore> credentials) {
  Status installed =
      crypto::install_signature_vault(std::make_shared<KeychainVault>(std::move(credentials)));
  if (!installed.ok()) log_info("mls signature vault: " + installed.error());
}

StartFolders decide_start_folders(const Env& env) {
  // .env is only looked at here; the set-up hook puts its variables into the environment.
  OverlayEnv seen(env);
  // What is wrong with .env is said once, by the set-up hook, when the log is open.
  if (auto cwd = env.current_dir(); cwd.ok()) (void)read_dotenv(cwd.value(), seen);
  StartFolders out;
  if (auto dir = application_dir(seen); dir.ok()) {
    out.app_dir = std::move(dir).value();
  } else {
    out.app_dir_error = dir.error();
  }
  out.log_path = log_file_path(seen);
  return out;
}

CoreStart start_core(const Env& env, const StartFolders& folders,
                     std::shared_ptr<platform::CredentialStore> credentials,
                     std::function<bool()> stopping) {
  CoreStart out;
  out.log_path = folders.log_path;
  process_logger().open_file(out.log_path);
  install_crash_hook();
  log_info(std::string("process start version=") + build::kVersion + " os=" + build::kOs +
           " arch=" + build::kArch);
  log_info("log path=" + out.log_path);

  if (!credentials) {
    const std::filesystem::path& dir = folders.app_dir;
    if (!dir.empty() && env.get("VYR_SECRET_STORE") == std::optional<std::string>("file")) {
      // A profile of its own (the demo) keeps its secrets beside its files, never in the
      // desktop's keyring, where they would replace those of an installed app.
      const std::filesystem::path file = dir / std::string(platform::kCredentialFileName);
      log_info("secrets are kept in " + file.string() + " (VYR_SECRET_STORE=file)");
      credentials = platform::make_file_store(file);
    } else if (!dir.empty()) {
      credentials = platform::open_credential_store(
          dir, [](const std::string& line) { log_warn(line); }, std::move(stopping));
    } else {
      // Without an application directory the set-up hook stops the process anyway; until then
      // nothing may be written anywhere else.
      credentials = std::make_shared<platform::MemoryCredentialStore>();
    }
    // Every part of the app reads the topic keys it needs for itself; the store is asked once.
    credentials = platform::make_remembering_store(std::move(credentials));
  }
  out.credentials = credentials;

  install_keychain_vault(credentials);
  return out;
}

namespace {

// What a start could not read from the credential store is waited for, never taken for absent:
// one line each, saying so.
void log_unread_settings(const LoadedSettings& settings) {
  const std::pair<const std::optional<platform::CredentialError>*, const char*> entries[] = {
      {&settings.unread.token, "the API token"},
      {&settings.unread.session, "the session"},
      {&settings.unread.device_key, "the device key"}};
  for (const auto& [unread, what] : entries) {
    if (*unread)
      log_warn(std::string(what) + " could not be read from the credential store (" +
               (*unread)->text + "); it is taken up once the store can be read");
  }
  for (const KeptInConfig& kept : settings.kept_in_config)
    log_info("config.json keeps " + kept.entry + " until the credential store can be read (" +
             kept.why.text + ")");
}

}  // namespace

ConnectionStatus initial_status(const Config& config) {
  bool follows = false;
  for (const Subscription& s : config.subscriptions) {
    if (!s.topic_id.empty()) follows = true;
  }
  if (config.subscriptions.empty() && !config.topic_id.empty()) follows = true;
  if (!config.http_base.empty() && !config.ws_base.empty() && follows) {
    return ConnectionStatus::connecting();
  }
  return ConnectionStatus::not_configured();
}

Result<std::shared_ptr<AppState>> setup_core(Env& env,
                                             std::shared_ptr<platform::CredentialStore> credentials,
                                             CoreSetupOptions options) {
  if (auto cwd = env.current_dir(); cwd.ok()) {
    if (Status read = read_dotenv(cwd.value(), env); !read.ok()) log_warn(read.error());
  }

  std::filesystem::path dir = options.app_dir;
  if (dir.empty()) {
    // .env is in `env` by now: the folder is the one decide_start_folders would choose.
    auto found = application_dir(env);
    if (!found.ok()) return std::move(found).take_error();
    dir = std::move(found).value();
  }
  VYR_TRY_STATUS(create_private_dir(dir));
  log_info("config path=" + (dir / "config.json").string());

  LoadedSettings settings = load_settings(dir, options.endpoints, env, *credentials);
  log_unread_settings(settings);
  // The sync, the settings view and the account each read the keys of the followed topics, one
  // at a time under the state's lock; a store that remembers what it read has them all by then.
  std::vector<std::string> keys;
  for (const Subscription& s : settings.config.subscriptions)
    if (!s.topic_id.empty()) keys.push_back(topic_entry(s.topic_id));
  credentials->read_ahead(kKeychainService, keys);

  AppData data;
  data.config = std::move(settings.config);
  data.token = std::move(settings.token);
  data.session = std::move(settings.session);
  data.device_key = std::move(settings.device_key);
  data.unread = std::move(settings.unread);
  data.data_dir = dir.string();
  data.account_pending = load_account_pending(data.data_dir);
  if (options.load_stores) options.load_stores(data);
  data.status = initial_status(data.config);

  net::HttpClientOptions http = options.http;
  net::HttpClientOptions from_env =
      net::HttpClientOptions::from_environment([&env](const char* name) { return env.get(name); });
  const bool ca_from_env = http.extra_ca_file.empty() && !from_env.extra_ca_file.empty();
  if (ca_from_env) {
    // A stale SSL_CERT_FILE must not keep the app from starting: the system bundle still works.
    if (std::ifstream(from_env.extra_ca_file).good()) {
      http.extra_ca_file = from_env.extra_ca_file;
    } else {
      log_warn("SSL_CERT_FILE " + from_env.extra_ca_file +
               " cannot be read; using the system CA bundle only");
    }
  }
  if (http.http_proxy.empty()) http.http_proxy = from_env.http_proxy;
  if (http.https_proxy.empty()) http.https_proxy = from_env.https_proxy;
  if (http.all_proxy.empty()) http.all_proxy = from_env.all_proxy;
  if (http.no_proxy.empty()) http.no_proxy = from_env.no_proxy;
  auto client = net::HttpClient::create(http);
  if (!client.ok() && ca_from_env && !http.extra_ca_file.empty()) {
    // Readable but not a certificate file: the same as a stale one.
    log_warn("SSL_CERT_FILE " + http.extra_ca_file + " was not used: " + client.error() +
             "; using the system CA bundle only");
    http.extra_ca_file.clear();
    client = net::HttpClient::create(http);
  }
  if (!client.ok()) return std::move(client).take_error();

  auto state = std::make_shared<AppState>(std::move(data), std::move(client).value(), Host{});
  state->credentials = std::move(credentials);
  state->endpoints = std::move(options.endpoints);
  return state;
}

}  // namespace vyr
