/*
 * Implements the fixtures around the in-process development service. LocalService owns an optional
 * scratch data folder, the service and an HTTPS client that trusts the service's CA. start must
 * succeed before any other member is used. Most scene-setting calls pass straight through to the
 * service. publish_into publishes a message and places its envelope in a client's store, as a
 * pushed envelope would arrive.
 */
#include "vyr/test/support.h"

#include <nlohmann/json.hpp>

#include <stdlib.h>

#include "vyr/records/envelope.h"
#include "vyr/state/app_state.h"

namespace vyr::test {

LocalService::LocalService(devservice::DevServiceOptions options) : options_(std::move(options)) {
  // A scratch folder is made only when the caller gave no data folder, and it lives exactly as
  // long as this object.
  if (options_.data_dir.empty()) {
    scratch_ = std::make_unique<ScratchDir>("service");
    options_.data_dir = scratch_->str();
  }
}

LocalService::~LocalService() { stop(); }

Status LocalService::start() {
  // Each call builds a new service object and drops any earlier one.
  service_ = std::make_unique<devservice::DevService>(options_);
  auto ports = service_->start();
  if (!ports.ok()) return err("start the development service: " + ports.error());
  net::HttpClientOptions http;
  // The client trusts the service's own CA in addition to its defaults.
  http.extra_ca_file = service_->ca_cert_path();
  auto client = net::HttpClient::create(http);
  if (!client.ok()) return err("make the HTTPS client: " + client.error());
  client_ = *client;
  ::setenv("SSL_CERT_FILE", service_->ca_cert_path().c_str(), 1);
  return {};
}

void LocalService::stop() {
  // The check lets stop run on a LocalService that was never started.
  if (service_) service_->stop();
}

std::string LocalService::api_base() const { return service_->api_base(); }
std::string LocalService::gateway_base() const { return service_->gateway_base(); }
std::string LocalService::ca_file() const { return service_->ca_cert_path(); }

Result<std::string> LocalService::create_account(const std::string& email) {
  return service_->create_account(email);
}

Result<std::string> LocalService::create_session(const std::string& account_id) {
  return service_->create_session(account_id);
}

// Any failure to create the account or the session comes back as that step's error, and no session
// is made for a failed account.
Result<SignedIn> LocalService::sign_in(const std::string& email) {
  auto account = service_->create_account(email);
  if (!account.ok()) return std::move(account).take_error();
  auto session = service_->create_session(*account);
  if (!session.ok()) return std::move(session).take_error();
  return SignedIn{*account, *session};
}

Result<std::string> LocalService::mint_device() {
  net::HttpRequest req;
  req.method = "POST";
  req.url = api_base() + "/v1/devices";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = "{}";
  auto reply = client_->send(req);
  if (!reply.ok()) return std::move(reply).take_error();
  if (reply->status != 200) return err("POST /v1/devices: HTTP " + std::to_string(reply->status));
  // A reply without device_key gives the empty default, which is turned into an error below.
  auto key = nlohmann::json::parse(reply->body, nullptr, false).value("device_key", "");
  if (key.empty()) return err("POST /v1/devices: no device_key");
  return key;
}

Result<devservice::TopicInfo> LocalService::create_topic(const devservice::TopicSpec& spec) {
  return service_->create_topic(spec);
}

void ServiceTest::SetUp() { ASSERT_OK(service_.start()); }

std::string publish_into(LocalService& service, AppState& state, devservice::PublishSpec spec) {
  if (spec.title.empty()) spec.title = "a title";
  auto published = service->publish(spec);
  // EXPECT_OK is used rather than ASSERT_OK because gtest's fatal assertions need a void function,
  // and this one returns a string.
  EXPECT_OK(published);
  if (!published.ok()) return "";
  auto envelope = read_envelope_json(published->envelope_json);
  EXPECT_OK(envelope);
  if (!envelope.ok()) return "";
  // The id set and the envelope list are changed under the same lock, so no reader sees one change
  // without the other.
  auto data = state.lock();
  data->envelope_ids.insert(envelope->id);
  // The new envelope goes in front of all the others.
  data->envelopes.insert(data->envelopes.begin(), std::move(envelope).value());
  return published->id;
}

}  // namespace vyr::test
