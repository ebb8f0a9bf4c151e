#include "sys/root_certificates.hpp"

#include <gtest/gtest.h>

namespace moltravine::sys {
namespace {

// Every system this runs on keeps more than a handful of roots; each encoded one is a DER
// SEQUENCE.
TEST(SystemRootCertificates, HandsOverTheSystemsRoots) {
  auto roots = system_root_certificates();
  ASSERT_TRUE(roots) << roots.error();
  size_t count = roots->der.size();
  for (size_t at = roots->pem_bundle.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
       at = roots->pem_bundle.find("-----BEGIN CERTIFICATE-----", at + 1))
    ++count;
  EXPECT_GT(count, 50u);
  for (const auto& der : roots->der) {
    ASSERT_GE(der.size(), 2u);
    EXPECT_EQ(der[0], 0x30);
  }
}

}  // namespace
}  // namespace moltravine::sys
