/*
 * Checks KeychainVault against an in-memory credential store. Blobs go in as base64 text under the
 * service name the first test reads back, and absent names load as an empty result. Bad input and
 * store failures come back as error texts. out_of_reach records, per name, whether the last load
 * found the keyring locked or unanswered.
 */
#include "vyr/config/keychain_vault.h"
#include "vyr/test/ok.h"

#include <gtest/gtest.h>

namespace vyr {
namespace {

using platform::MemoryCredentialStore;

TEST(KeychainVaultTest, StoresBase64UnderTheMlsService) {
  auto store = std::make_shared<MemoryCredentialStore>();
  KeychainVault vault(store);
  // Seven bytes encode to 12 base64 characters: two full 3-byte groups give 8, and the last byte
  // gives 2 plus two '=' pads.
  const std::vector<uint8_t> blob = {'V', 'Y', 'R', 'K', 0, 1, 0xff};
  ASSERT_TRUE(vault.store("ab01", blob).ok());
  EXPECT_EQ(store->get("app.quolen.vyr.mls", "ab01").value(), "VllSSwAB/w==");
  auto back = vault.load("ab01");
  ASSERT_OK(back);
  EXPECT_EQ(back.value(), blob);
  // A name never stored loads successfully as nullopt, not as an error.
  auto none = vault.load("cd02");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value().has_value());
}

TEST(KeychainVaultTest, Failures) {
  auto store = std::make_shared<MemoryCredentialStore>();
  KeychainVault vault(store);
  const std::vector<uint8_t> blob = {1, 2, 3};
  // An empty name and an empty blob get the same rejection.
  EXPECT_EQ(vault.store("", blob).error(), "signature vault entry");
  EXPECT_EQ(vault.store("ab", {}).error(), "signature vault entry");
  EXPECT_EQ(vault.load("").error(), "signature vault entry");
  ASSERT_TRUE(store->set("app.quolen.vyr.mls", "ab", "not base64!").ok());
  EXPECT_EQ(vault.load("ab").error(), "bad base64");
  // The count of 1 fails only the next get, so later calls reach the store again.
  store->fail(MemoryCredentialStore::Op::kGet, platform::credential_unreachable("locked"), 1);
  EXPECT_EQ(vault.load("ab").error(), "Couldn't access platform secure storage: locked");
  store->fail(MemoryCredentialStore::Op::kSet, platform::credential_failed("denied"), 1);
  EXPECT_EQ(vault.store("ab", blob).error(), "Platform secure storage failure: denied");
}

TEST(KeychainVaultTest, TellsAKeyOutOfReachFromAMissingOrFailedOne) {
  // A device whose key the keyring kept out of reach read as one without a group: the vault
  // answered only the store's text. It tells, per name, how its last load went.
  using Reach = std::optional<crypto::VaultOutOfReach>;
  struct Case {
    const char* name;
    std::optional<platform::CredentialError> error;  // nullopt: the store answers
    Reach want;
  };
  const Case cases[] = {
      {"locked", platform::credential_locked(), crypto::VaultOutOfReach::kLocked},
      {"no answer", platform::credential_unreachable("no answer within 5000 ms"),
       crypto::VaultOutOfReach::kNoAnswer},
      {"missing", platform::credential_missing(), std::nullopt},
      {"failed", platform::credential_failed("denied"), std::nullopt},
      {"answered", std::nullopt, std::nullopt},
  };
  const std::vector<uint8_t> blob = {1, 2, 3};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<MemoryCredentialStore>();
    KeychainVault vault(store);
    ASSERT_OK(vault.store("ab", blob));
    EXPECT_EQ(vault.out_of_reach("ab"), Reach());  // no load yet
    if (c.error) store->fail(MemoryCredentialStore::Op::kGet, *c.error, 1);
    (void)vault.load("ab");
    // Only locked and unanswered reads count as out of reach; a missing entry, a plain failure or
    // an answer leave it unset.
    EXPECT_EQ(vault.out_of_reach("ab"), c.want);
    EXPECT_EQ(vault.out_of_reach("cd"), Reach());  // another name is not touched
    // The next load that is answered forgets it.
    ASSERT_OK(vault.load("ab"));
    EXPECT_EQ(vault.out_of_reach("ab"), Reach());
  }
}

}  // namespace
}  // namespace vyr
