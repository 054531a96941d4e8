// ServiceCore: everything the listeners share. The state, the gateway hub, the injected faults,
// the request log and the route table live here, apart from any socket code, so the admin C++
// calls and the admin HTTP routes run the very same operations.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "billing_book.h"
#include "auth_book.h"
#include "hub.h"
#include "membership_book.h"
#include "owner_book.h"
#include "router.h"
#include "state.h"
#include "vyr/devservice/dev_service.h"

namespace vyr::devservice {

class ServiceCore {
 public:
  ServiceCore();

  State state;
  Hub hub;
  mutable OwnerBook owner;
  mutable BillingBook billing;
  mutable MembershipBook membership;
  AuthBook auth;

  // The account of the request's bearer session when it is live.
  std::optional<std::string> signed_in_account(const HttpRequest& request) const;

  // Answers one API or admin request (faults are the listener's job: they shape the transport
  // too) as one change (run_change). A change the state file cannot take is refused whole:
  // 503 {"error":"state_not_saved"}, with nothing of it left in memory.
  HttpResponse handle(const HttpRequest& request);

  // Loads the state file at `path` when there is one (a file that cannot be read or parsed is
  // an error and is left as it is), then saves every change to it (persistence.cpp).
  // REQUIRES: called before any request or change.
  Status enable_persistence(const std::string& path);

  // Runs `change` (a request's route, or a change made through the C++ API). With persistence
  // on, changes run one at a time and each counts only once the state file holds it: when the
  // save fails (a full disk), the state in memory goes back to what the last save wrote, the
  // effects held for it (when_saved) are dropped, and the save's error is returned. A change that
  // throws is undone the same way before the exception goes on. Without persistence it just
  // runs.
  Status run_change(const std::function<void()>& change);
  // Runs `effect`, something the outside sees of a change (a frame pushed to the gateway, a
  // line printed), once the change running on this thread is saved; at once without
  // persistence. REQUIRES: with persistence on, called inside run_change.
  void when_saved(std::function<void()> effect);

  // Admin operations shared by the C++ API and /admin/.
  Result<Published> publish(const PublishSpec& spec);
  // Creates a topic (every way in: the API, the admin API, C++); a topic with an owner takes
  // its place on the owner's billing (billing_routes.cpp).
  Result<TopicInfo> create_topic(const TopicSpec& spec);

  // The topic's standing on its owner's billing, read from the billing book: whether it may
  // publish (a topic without an owner always may), and the plan the topic list shows.
  bool billing_allows_publish(const std::string& topic_id) const;
  std::string topic_plan(const std::string& topic_id) const;
  Result<std::size_t> push_frame(const std::string& topic_id, const std::string& bytes,
                                 FrameKind kind);

  // Faults.
  void refuse_next_handshakes(int count, int status);
  std::optional<int> take_handshake_refusal();  // status to refuse the next handshake with
  // While held, accepted handshakes wait (not yet connected, so they get no frame); the end of
  // the hold, or clear_faults(), lets them all complete.
  void hold_handshakes(bool hold);
  // Runs `accept` now, or once the hold ends when handshakes are held.
  void accept_handshake(std::function<void()> accept);
  // Forgets the held handshakes without answering them (the service stops).
  void drop_held_handshakes();
  void inject_reply_fault(const ReplyFault& fault);
  std::optional<ReplyFault> take_reply_fault(const std::string& path);
  void clear_faults();

  // Request log (bounded: the oldest entries go first).
  void log_request(LoggedRequest entry);
  std::vector<LoggedRequest> requests() const;
  void clear_requests();
  bool wait_for_requests(const std::function<bool(const LoggedRequest&)>& match, std::size_t n,
                         std::chrono::milliseconds timeout) const;

  // Admin requests are answered only for loopback Host names and never for a browser page of
  // another origin: the admin API has no auth, so a web page must not reach it by DNS rebinding
  // or a cross-site POST.
  static bool admin_request_allowed(const HttpRequest& request);

 private:
  void add_api_routes();
  void add_account_routes();
  // One per admin resource; add_admin_routes adds them all.
  void add_admin_routes();
  void add_admin_account_routes();
  void add_admin_topic_routes();
  void add_admin_message_routes();
  void add_admin_group_routes();
  void add_admin_fault_routes();
  void add_admin_request_routes();
  // One per owner resource; add_owner_routes adds them all.
  void add_owner_routes();
  void add_owner_topic_routes();
  void add_owner_lifecycle_routes();
  void add_owner_publish_key_routes();
  void add_owner_grant_routes();
  void add_owner_account_key_routes();
  void add_owner_invite_routes();
  void add_owner_profile_routes();
  void add_owner_usage_routes();
  void add_owner_session_routes();
  // One per billing resource; add_billing_routes adds them all.
  void add_billing_routes();
  void add_billing_overview_routes();
  void add_billing_free_topic_routes();
  void add_billing_reach_routes();
  void add_billing_funding_routes();
  void add_admin_billing_routes();
  // One per membership resource; add_membership_routes adds them all.
  void add_membership_routes();
  void add_membership_device_routes();
  void add_membership_key_package_routes();
  void add_membership_commit_routes();
  void add_membership_roster_routes();
  void add_topic_message_routes();
  void add_auth_routes();

  // The state file (persistence.cpp).
  // Replaces the model and every book with those of a state file's document.
  Status load_state(const ojson& j);
  // The state file's text for what the model and the books hold now.
  std::string state_text() const;
  // Rewrites the state file when anything changed since the last save (or a failed save left
  // it in doubt); the error of a save that changed something, else ok.
  Status save() const;
  // Puts the model and the books back to what the last save that worked wrote.
  void undo_unsaved();

  Router router_;

  bool persisting_ = false;  // set before any request (enable_persistence), then only read

  std::mutex change_mu_;  // held by a change while persisting
  // Protected by change_mu_.
  bool holding_effects_ = false;
  std::vector<std::function<void()>> held_effects_;

  mutable std::mutex save_mu_;
  // Protected by save_mu_.
  std::string state_path_;          // empty: memory only
  mutable std::string saved_text_;  // what the last save that worked wrote
  // A save failed, perhaps after the file was replaced: it may hold a refused change.
  mutable bool file_in_doubt_ = false;

  mutable std::mutex mu_;
  mutable std::condition_variable logged_;
  // Protected by mu_.
  int refuse_count_ = 0;
  int refuse_status_ = 0;
  bool holding_handshakes_ = false;
  std::vector<std::function<void()>> held_handshakes_;
  std::deque<ReplyFault> reply_faults_;
  std::deque<LoggedRequest> log_;
};

// Whether a request target is for the admin API, judged on the decoded path so that an
// encoded spelling ("/%61dmin/…") cannot pass for a client request.
bool is_admin_target(const std::string& target);

// Tokens a request presents: the bearer of the Authorization header (any case of "Bearer").
std::optional<std::string> bearer_token(const HttpRequest& request);

}  // namespace vyr::devservice
