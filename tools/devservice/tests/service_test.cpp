/*
 * Starts a non-persisting service in a freshly cleared build-tree folder and checks that both
 * listeners came up on nonzero ports chosen at start.
 */
#include "vyr/devservice/dev_service.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "test_client.h"

namespace vyr::devservice {
namespace {

TEST(DevServiceStart, StartsOnEphemeralPorts) {
  const std::string dir = std::string(VYR_BINARY_DIR) + "/devservice-test-start";
  std::filesystem::remove_all(dir);
  DevService svc({.data_dir = dir});
  auto ports = svc.start();
  ASSERT_TRUE(ports.ok()) << ports.error();
  EXPECT_NE(ports->api, 0);
  EXPECT_NE(ports->gateway, 0);
  svc.stop();
}

}  // namespace
}  // namespace vyr::devservice
