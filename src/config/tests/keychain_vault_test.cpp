#include "vyr/config/keychain_vault.h"
#include "vyr/test/ok.h"

#include <gtest/gtest.h>

namespace vyr {
namespace {

using platform::MemoryCredentialStore;

TEST(KeychainVaultTest, StoresBase64UnderTheMlsService) {
  auto store = std::make_shared<MemoryCredentialStore>();
  KeychainVault vault(store);
  const std::vector<uint8_t> blob = {'V', 'Y', 'R', 'K', 0, 1, 0xff};
  ASSERT_TRUE(vault.store("ab01", blob).ok());
  EXPECT_EQ(store->get("app.quolen.vyr.mls", "ab01").value(), "VllSSwAB/w==");
  auto back = vault.load("ab01");
  ASSERT_OK(back);
  EXPECT_EQ(back.value(), blob);
  auto none = vault.load("cd02");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value().has_value());
}

TEST(KeychainVaultTest, Failures) {
  auto store = std::make_shared<MemoryCredentialStore>();
  KeychainVault vault(store);
  const std::vector<uint8_t> blob = {1, 2, 3};
  EXPECT_EQ(vault.store("", blob).error(), "signature vault entry");
  EXPECT_EQ(vault.store("ab", {}).error(), "signature vault entry");
  EXPECT_EQ(vault.load("").error(), "signature vault entry");
  ASSERT_TRUE(store->set("app.quolen.vyr.mls", "ab", "not base64!").ok());
  EXPECT_EQ(vault.load("ab").error(), "bad base64");
  store->fail(MemoryCredentialStore::Op::kGet, platform::credential_unreachable("locked"), 1);
  EXPECT_EQ(vault.load("ab").error(), "Couldn't access platform secure storage: locked");
  store->fail(MemoryCredentialStore::Op::kSet, platform::credential_failed("denied"), 1);
  EXPECT_EQ(vault.store("ab", blob).error(), "Platform secure storage failure: denied");
}

}  // namespace
}  // namespace vyr
