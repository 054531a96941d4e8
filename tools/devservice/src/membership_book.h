// The membership side of encrypted topics: the accounts' key-bearing devices, pair codes, the
// pending key packages, each topic's roster of member devices and their acknowledgements.
// Guarded by its own mutex, held for one short section at a time and never while calling into
// State or the owner book.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vyr::devservice {

struct MembershipBook {
  struct Device {
    std::string id, account_id, label, public_key, created_at, revoked_at;
  };
  struct Package {
    std::string device_id, account_id, package;
  };

  std::mutex mu;
  // Protected by mu.
  std::vector<Device> devices;                                       // registration order
  std::map<std::string, std::string> pair_codes;                     // code -> account id
  std::map<std::string, std::vector<Package>> packages;              // topic id -> pending
  std::map<std::string, std::vector<std::string>> members;           // topic id -> device ids
  std::map<std::string, std::map<std::string, std::uint64_t>> acks;  // topic -> device -> epoch

  // REQUIRES: mu held.
  Device* device(const std::string& id) {
    for (auto& d : devices)
      if (d.id == id) return &d;
    return nullptr;
  }
};

}  // namespace vyr::devservice
