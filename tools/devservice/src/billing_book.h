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
};

}  // namespace vyr::devservice
