/*
 * Tests VaultSlot, which holds at most one signature vault: a second install is refused and the
 * first is kept. A lock whose holder leaves by an exception stays poisoned and then blocks
 * installs. The process-wide slot follows the same install rule.
 */
#include "vyr/crypto/vault.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "crypto_test_support.h"

namespace vyr::crypto {
namespace {

using testing::MemoryVault;

TEST(VaultSlot, InstalledOnceAndKept) {
  VaultSlot slot;
  EXPECT_EQ(slot.installed(), nullptr);
  auto first = std::make_shared<MemoryVault>();
  ASSERT_TRUE(slot.install(first).ok());
  auto second = slot.install(std::make_shared<MemoryVault>());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "signature vault already installed");
  EXPECT_EQ(slot.installed(), first);
  // The installed vault stores and loads by name. An unknown name loads as an empty optional, not
  // an error.
  const uint8_t blob[] = {1, 2, 3};
  ASSERT_TRUE(slot.installed()->store("ab", blob).ok());
  EXPECT_EQ(*slot.installed()->load("ab").value(), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_FALSE(slot.installed()->load("cd").value().has_value());
}

TEST(VaultSlot, AHolderLeavingByAnExceptionPoisonsTheLock) {
  VaultSlot slot;
  try {
    auto locked = slot.lock();
    EXPECT_FALSE(locked.poisoned());
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // Poisoning outlives the throwing holder: later locks report it, install fails with the lock
  // error, and nothing is installed.
  EXPECT_TRUE(slot.lock().poisoned());
  EXPECT_EQ(slot.install(std::make_shared<MemoryVault>()).error(), "signature vault lock");
  EXPECT_EQ(slot.installed(), nullptr);
}

TEST(VaultSlot, ProcessSlot) {
  // The process-wide slot starts empty in this test program and takes one vault.
  EXPECT_EQ(installed_vault(), nullptr);
  auto vault = std::make_shared<MemoryVault>();
  ASSERT_TRUE(install_signature_vault(vault).ok());
  EXPECT_EQ(installed_vault(), vault);
  EXPECT_EQ(install_signature_vault(vault).error(), "signature vault already installed");
  EXPECT_FALSE(lock_vault_slot().poisoned());
}

}  // namespace
}  // namespace vyr::crypto
