/*
 * Registers the owner-side commands with the dispatcher. Each command reads its arguments, fetches
 * the managed AppState and forwards to a function in the owner namespace, whose string result
 * becomes the reply. Most commands are built by owner_command, which reads text arguments in a
 * fixed key order so each body can index the values by position. The commands with boolean,
 * optional or byte arguments (create topic, avatar, publish) are written out by hand but keep the
 * same order: arguments first, then state. One shared, immutable Wiring holds the encrypted road
 * given at registration, and the commands that need it capture it.
 */
#include "vyr/app/owner_commands.h"

#include <algorithm>
#include <initializer_list>

#include "vyr/owner/membership.h"
#include "vyr/state/app_state.h"

namespace vyr::app {
namespace {

// Reads the named text arguments in order; the first missing or mistyped one is the error.
Result<std::vector<std::string>> texts(const Args& args, const std::vector<const char*>& keys) {
  // Values come out in the same order as keys, and every body relies on that order when it indexes
  // them; an empty key list yields an empty vector and succeeds.
  std::vector<std::string> out;
  for (const char* key : keys) {
    auto v = args.text(key);
    // The keys after the failing one are never read, so only the first bad argument is reported.
    if (!v) return std::move(v).take_error();
    out.push_back(std::move(*v));
  }
  return out;
}

using Body = std::function<Result<std::string>(const std::shared_ptr<AppState>&,
                                               const std::vector<std::string>&)>;

// A command with only text arguments, run on its own task.
Command owner_command(std::string name, std::initializer_list<const char*> keys, Body body) {
  // The list is copied because an initializer_list's backing array lives only until the call ends,
  // and the lambda outlives that.
  std::vector<const char*> names(keys);
  // The name is captured by value, so the not-managed error can still name the command long after
  // registration.
  return {name, RunsOn::kTask,
          [name, names, body = std::move(body)](App& app, const Args& args) -> Result<std::string> {
            // Arguments are checked before the state, so a caller with a bad argument gets the
            // argument error even when no state is managed.
            auto values = texts(args, names);
            if (!values) return std::move(values).take_error();
            auto state = app.state<AppState>();
            if (!state) return err(state_not_managed(name));
            // The shared pointer is passed through: most bodies dereference it, while delete topic
            // keeps the shared pointer itself.
            return body(state, *values);
          }};
}

}  // namespace

// The road is taken by value and moved into the shared wiring, so the caller's copy is not kept.
void register_owner_commands(Dispatcher& d, owner::EncryptedRoad road) {
  // Holds what is shared by the commands that capture it; only the road for now.
  struct Wiring {
    owner::EncryptedRoad road;
  };
  // Const and shared, so each capturing lambda copies only a pointer and none of them can change
  // the road the others see.
  auto w = std::make_shared<const Wiring>(Wiring{std::move(road)});
  using S = const std::shared_ptr<AppState>&;
  using V = const std::vector<std::string>&;

  d.add(
      owner_command("owner_list_topics", {}, [](S s, V) { return owner::owner_list_topics(*s); }));
  // Written out by hand because "encrypted" is an optional boolean, which owner_command cannot
  // read; it also hands the shared state pointer on rather than a reference.
  d.add(
      {"owner_create_topic", RunsOn::kTask, [w](App& app, const Args& args) -> Result<std::string> {
         auto v = texts(args, {"alias", "visibility"});
         if (!v) return std::move(v).take_error();
         // A present but mistyped value is an error, while an absent one is an empty optional that
         // becomes false below.
         auto encrypted = args.optional_boolean("encrypted");
         if (!encrypted) return std::move(encrypted).take_error();
         auto state = app.state<AppState>();
         if (!state) return err(state_not_managed("owner_create_topic"));
         // Positions follow the keys read above: 0 is the alias and 1 is the visibility.
         return owner::owner_create_topic(state, (*v)[0], (*v)[1], encrypted->value_or(false),
                                          w->road);
       }});
  d.add(owner_command("owner_patch_alias", {"topicId", "alias"},
                      [](S s, V v) { return owner::owner_patch_alias(*s, v[0], v[1]); }));
  // Setting the crypto mode needs the road, so this lambda captures the wiring.
  d.add(owner_command("owner_set_crypto_mode", {"topicId", "cryptoMode"}, [w](S s, V v) {
    return owner::owner_set_crypto_mode(*s, v[0], v[1], w->road);
  }));
  // Each action gives one command, and the action text is passed on unchanged. For example,
  // "publish-freeze" registers "owner_publish_freeze" but still hands "publish-freeze" to
  // owner_topic_action.
  for (const char* action : {"freeze", "unfreeze", "publish-freeze", "publish-unfreeze"}) {
    std::string name = "owner_" + std::string(action);
    // Only the command name has its hyphens replaced; the captured action keeps them.
    std::replace(name.begin(), name.end(), '-', '_');
    // Capturing the raw pointer is sound because it points at a string literal, which has static
    // storage.
    d.add(owner_command(name, {"topicId"}, [action](S s, V v) {
      return owner::owner_topic_action(*s, v[0], action);
    }));
  }
  // Unlike its neighbours, this body passes the shared pointer rather than the dereferenced state.
  d.add(owner_command("owner_delete_topic", {"topicId"},
                      [](S s, V v) { return owner::owner_delete_topic(s, v[0]); }));

  d.add(owner_command("owner_list_publish_keys", {"topicId"},
                      [](S s, V v) { return owner::owner_list_publish_keys(*s, v[0]); }));
  // Minting a publish key needs the road, so this lambda captures the wiring, as create topic and
  // crypto mode do.
  d.add(owner_command("owner_mint_publish_key", {"topicId"},
                      [w](S s, V v) { return owner::owner_mint_publish_key(*s, v[0], w->road); }));
  d.add(owner_command("owner_revoke_publish_key", {"topicId", "keyId"},
                      [](S s, V v) { return owner::owner_revoke_publish_key(*s, v[0], v[1]); }));

  d.add(owner_command("owner_list_grants", {"topicId"},
                      [](S s, V v) { return owner::owner_list_grants(*s, v[0]); }));
  d.add(owner_command("owner_mint_grant", {"topicId"},
                      [](S s, V v) { return owner::owner_mint_grant(*s, v[0]); }));
  d.add(owner_command("owner_revoke_grant", {"topicId", "grantId"},
                      [](S s, V v) { return owner::owner_revoke_grant(*s, v[0], v[1]); }));
  d.add(owner_command("owner_list_listeners", {"topicId"},
                      [](S s, V v) { return owner::owner_list_listeners(*s, v[0]); }));

  d.add(owner_command("owner_list_account_keys", {},
                      [](S s, V) { return owner::owner_list_account_keys(*s); }));
  d.add(owner_command("owner_mint_account_key", {},
                      [](S s, V) { return owner::owner_mint_account_key(*s); }));
  d.add(owner_command("owner_revoke_account_key", {"keyId"},
                      [](S s, V v) { return owner::owner_revoke_account_key(*s, v[0]); }));

  d.add(owner_command("owner_invite", {"topicId", "email", "role"},
                      [](S s, V v) { return owner::owner_invite(*s, v[0], v[1], v[2]); }));

  d.add(owner_command("owner_put_soul", {"topicId", "description", "homepage"},
                      [](S s, V v) { return owner::owner_put_soul(*s, v[0], v[1], v[2]); }));
  // Written out by hand because "bytes" is a byte list rather than text.
  d.add({"owner_put_avatar", RunsOn::kTask, [](App& app, const Args& args) -> Result<std::string> {
           auto v = texts(args, {"topicId", "contentType"});
           if (!v) return std::move(v).take_error();
           auto bytes = args.byte_list("bytes");
           if (!bytes) return std::move(bytes).take_error();
           auto state = app.state<AppState>();
           if (!state) return err(state_not_managed("owner_put_avatar"));
           return owner::owner_put_avatar(*state, (*v)[0], (*v)[1], *bytes);
         }});
  d.add(owner_command("owner_delete_avatar", {"topicId"},
                      [](S s, V v) { return owner::owner_delete_avatar(*s, v[0]); }));

  d.add(
      owner_command("owner_get_profile", {}, [](S s, V) { return owner::owner_get_profile(*s); }));
  d.add(owner_command("owner_patch_profile", {"displayName"},
                      [](S s, V v) { return owner::owner_patch_profile(*s, v[0]); }));
  d.add(owner_command("owner_get_usage", {}, [](S s, V) { return owner::owner_get_usage(*s); }));
  d.add(owner_command("message_stats", {"id"},
                      [](S s, V v) { return owner::message_stats(*s, v[0]); }));
  d.add(owner_command("owner_list_devices", {},
                      [](S s, V) { return owner::owner_list_devices(*s); }));
  d.add(owner_command("owner_revoke_device", {"sessionId"},
                      [](S s, V v) { return owner::owner_revoke_device(*s, v[0]); }));

  // Encrypted topics: this computer's MLS device, membership, publishing and catch-up.
  d.add(owner_command("owner_mls_register", {},
                      [](S s, V) { return owner::owner_mls_register(*s); }));
  d.add(owner_command("owner_mls_begin_pair", {},
                      [](S s, V) { return owner::owner_mls_begin_pair(*s); }));
  d.add(owner_command("owner_mls_complete_pair", {"code"},
                      [](S s, V v) { return owner::owner_mls_complete_pair(*s, v[0]); }));
  d.add(owner_command("owner_mls_upload_kp", {"topicId"},
                      [](S s, V v) { return owner::owner_mls_upload_kp(*s, v[0]); }));
  d.add(owner_command("owner_mls_ask", {"topicId"},
                      [](S s, V v) { return owner::owner_mls_ask(*s, v[0]); }));
  d.add(owner_command("owner_mls_pending", {"topicId"},
                      [](S s, V v) { return owner::owner_mls_pending(*s, v[0]); }));
  d.add(owner_command("owner_mls_add", {"topicId", "deviceId", "accountId"},
                      [](S s, V v) { return owner::owner_mls_add(*s, v[0], v[1], v[2]); }));
  // Five required texts plus an optional "preview"; the text fields are read first, so a bad one
  // is reported before the preview is looked at.
  d.add({"owner_publish", RunsOn::kTask, [](App& app, const Args& args) -> Result<std::string> {
           auto v = texts(args, {"topicId", "title", "body", "bodyType", "returnUrl"});
           if (!v) return std::move(v).take_error();
           auto preview = args.optional_text("preview");
           if (!preview) return std::move(preview).take_error();
           auto state = app.state<AppState>();
           if (!state) return err(state_not_managed("owner_publish"));
           // The input is built by position from the keys read above (topicId, title, body,
           // bodyType, returnUrl), then the preview or an empty text. Reordering the keys without
           // reordering these fields would swap values.
           owner::PublishInput in{(*v)[0], (*v)[1], (*v)[2],
                                  (*v)[3], (*v)[4], preview->value_or("")};
           return owner::owner_publish(*state, in);
         }});
  d.add(owner_command("owner_mls_members", {"topicId"},
                      [](S s, V v) { return owner::owner_mls_members(*s, v[0]); }));
  d.add(owner_command("owner_mls_remove", {"topicId", "deviceId"},
                      [](S s, V v) { return owner::owner_mls_remove(*s, v[0], v[1]); }));
  d.add(owner_command("owner_mls_revoke_device", {"deviceId"},
                      [](S s, V v) { return owner::owner_mls_revoke_device(*s, v[0]); }));
  d.add(owner_command("owner_mls_device_keys", {},
                      [](S s, V) { return owner::owner_mls_device_keys(*s); }));
  d.add(owner_command("mls_group_status", {"topicId"},
                      [](S s, V v) { return owner::mls_group_status(*s, v[0]); }));
  d.add(owner_command("owner_mls_catchup", {"topicId"},
                      [](S s, V v) { return owner::owner_mls_catchup(*s, v[0]); }));
}

}  // namespace vyr::app
