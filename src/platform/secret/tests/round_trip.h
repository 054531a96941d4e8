// The contract every credential store backend shares, checked against each of them.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "vyr/platform/credential_store.h"
#include "vyr/test/ok.h"

namespace vyr::platform {

// Expects a service name no earlier run has used, since the first read must find nothing; once
// every check passes, neither entry is left behind.
inline void check_round_trip(CredentialStore& store, const std::string& service) {
  EXPECT_TRUE(store.get(service, "token").missing());
  ASSERT_TRUE(store.set(service, "token", "vyr_pk_first_value_1234").ok());
  // A second set of the same user replaces the first value rather than adding an entry, so the
  // read at the end returns only the second.
  ASSERT_TRUE(store.set(service, "token", "vyr_pk_second_value_123").ok());
  ASSERT_TRUE(store.set(service, "topic:t_1", "other").ok());
  auto got = store.get(service, "token");
  ASSERT_OK(got);
  EXPECT_EQ(got.value(), "vyr_pk_second_value_123");
  EXPECT_TRUE(store.get(service + ".mls", "token").missing()) << "services are apart";
  EXPECT_TRUE(store.remove(service, "token").ok());
  EXPECT_TRUE(store.get(service, "token").missing());
  // Removing an entry already gone answers missing, not ok.
  EXPECT_TRUE(store.remove(service, "token").missing());
  // Removing "token" leaves other users under the same service untouched.
  EXPECT_EQ(store.get(service, "topic:t_1").value(), "other");
  EXPECT_TRUE(store.remove(service, "topic:t_1").ok());
}

}  // namespace vyr::platform
