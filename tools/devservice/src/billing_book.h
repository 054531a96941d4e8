// The billing side of the service: per account a prepaid balance in cents, its free topic
// slots, the funding of its topics and the month's reach. Guarded by its own mutex; the billing
// routes hold it for one short section at a time and never while they call into State.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace vyr::devservice {

struct BillingBook {
  static constexpr int kFreeSlots = 3;
  static constexpr std::int64_t kTopicCents = 300;    // a funded topic's monthly cost
  static constexpr std::int64_t kFreeReach = 100000;  // reach free each month
  static constexpr std::int64_t kPackCents = 500;     // one reach pack
  static constexpr std::int64_t kReachPerPack = 100000;

  struct Funding {
    bool funded = false;
    std::int64_t months = 0;
  };
  struct Account {
    bool supported = true;  // false: the billing routes answer 404, as a service without billing
    std::int64_t balance_cents = 2500;
    std::string currency = "usd";
    std::set<std::string> free_topics;
    std::map<std::string, Funding> funding;  // by topic id
    std::int64_t used = 0, delivery = 0, connection = 0, conn_seconds = 0, reserved = 0;
    std::int64_t packs = 0, ceiling_cents = 0;
  };

  std::mutex mu;
  std::map<std::string, Account> accounts;  // by account id; protected by mu

  // A topic's standing is this book's record alone: publishing asks it, and the billing
  // answers (free topics, funding, balance) read it, so the two can never disagree.

  // Whether the account's topic may publish: when it holds a free slot or is funded, or when
  // billing is off for the account (a service without billing limits nothing).
  static bool may_publish(const Account& b, const std::string& topic_id) {
    if (!b.supported || b.free_topics.count(topic_id)) return true;
    auto f = b.funding.find(topic_id);
    return f != b.funding.end() && f->second.funded;
  }
  // The plan the topic list reports for it.
  static const char* plan_of(const Account& b, const std::string& topic_id) {
    if (!b.supported || b.free_topics.count(topic_id)) return "free";
    return may_publish(b, topic_id) ? "funded" : "unfunded";
  }
  // A new topic of the account takes a free slot while one is left, so an account's first
  // topics publish at once. REQUIRES: mu held.
  void place_new_topic(const std::string& account_id, const std::string& topic_id) {
    Account& b = accounts[account_id];
    if (static_cast<int>(b.free_topics.size()) < kFreeSlots) b.free_topics.insert(topic_id);
  }
  // A deleted topic gives its free slot and its funding up. REQUIRES: mu held.
  void forget_topic(const std::string& account_id, const std::string& topic_id) {
    auto it = accounts.find(account_id);
    if (it == accounts.end()) return;
    it->second.free_topics.erase(topic_id);
    it->second.funding.erase(topic_id);
  }
};

}  // namespace vyr::devservice
