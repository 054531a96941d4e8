// A second device of a signed-in account, for the real-window tests: it keeps its own MLS device
// in a folder of its own and drives the same membership commands as the app, so a test can ask
// to be added from it, catch it up after the window's owner added or removed it, and read an
// encrypted body with it.
//
// Usage: vyr-test-peer DIR API_BASE COMMAND TOPIC [ARGS]
//   encrypt  turn encryption on for TOPIC, this device making its group; prints the topic
//   ask      upload a key package for TOPIC (registering the device first); prints its device id
//   add      DEVICE ACCOUNT: add that pending device to TOPIC's group
//   catchup  apply TOPIC's commit log; prints the catch-up note
//   status   prints the group status of TOPIC
//   read     MESSAGE_ID: fetch the body and decrypt it; prints the plaintext
// The session comes from VYR_PEER_SESSION (kept off the command line); the service's CA from
// SSL_CERT_FILE. Errors are one line on stderr and exit status 1; a wrong call exits 2.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "vyr/e2e/desktop.h"
#include "vyr/net/api.h"
#include "vyr/net/http_client.h"
#include "vyr/net/owned_topics.h"
#include "vyr/owner/membership.h"
#include "vyr/owner/owner.h"
#include "vyr/state/app_state.h"

namespace {

using namespace vyr;

int fail(const std::string& text) {
  std::cerr << "vyr-test-peer: " << text << "\n";
  return 1;
}

int answer(const Result<std::string>& r) {
  if (!r.ok()) return fail(r.error());
  std::cout << *r << "\n";
  return 0;
}

Result<std::string> read_body(AppState& state, const std::string& topic, const std::string& id) {
  auto ctx = api_context(state);
  if (!ctx.ok()) return std::move(ctx).take_error();
  // The body is binary: it is read as sent, not as the API's text replies are.
  net::HttpRequest req;
  req.url = trim_base_url(ctx->http_base) + "/v1/messages/" + encode_path_segment(id) + "/body";
  req.headers = {{"Authorization", "Bearer " + ctx->session}};
  auto reply = ctx->client->send(req);
  if (!reply.ok()) return std::move(reply).take_error();
  if (reply->status != 200) return err("body request answered " + std::to_string(reply->status));
  const std::string& body = reply->body;
  const auto bytes =
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  auto plain = e2e::decrypt_topic_message(state.lock()->data_dir, topic, bytes);
  if (!plain.ok()) return std::move(plain).take_error();
  return std::string(plain->begin(), plain->end());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr
        << "usage: vyr-test-peer DIR API_BASE encrypt|ask|add|catchup|status|read TOPIC [ARGS]\n";
    return 2;
  }
  const std::string dir = argv[1], base = argv[2], command = argv[3], topic = argv[4];
  const char* session = std::getenv("VYR_PEER_SESSION");
  if (!session || !*session) return fail("VYR_PEER_SESSION is not set");

  auto client = net::HttpClient::create(
      net::HttpClientOptions::from_environment([](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
      }));
  if (!client.ok()) return fail(client.error());
  AppData data;
  data.session = session;
  data.config.http_base = base;
  data.data_dir = dir;
  Host host;
  host.start_sync = [](std::shared_ptr<AppState>, uint64_t) {};
  auto state = std::make_shared<AppState>(std::move(data), *client, std::move(host));

  if (command == "encrypt")
    return answer(
        owner::owner_set_crypto_mode(*state, topic, "e2e_mls", owner::desktop_encrypted_road()));
  if (command == "ask") return answer(owner::owner_mls_ask(*state, topic));
  if (command == "add" && argc == 7)
    return answer(owner::owner_mls_add(*state, topic, argv[5], argv[6]));
  if (command == "catchup") return answer(owner::owner_mls_catchup(*state, topic));
  if (command == "status") return answer(owner::mls_group_status(*state, topic));
  if (command == "read" && argc == 6) return answer(read_body(*state, topic, argv[5]));
  std::cerr << "vyr-test-peer: unknown command " << command << "\n";
  return 2;
}
