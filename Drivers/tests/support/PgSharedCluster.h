// PgSharedCluster.h - one throwaway PostgreSQL cluster for a whole test program, made before its
// first test and stopped after its last; a failure to make it fails each test that asks for it.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "PgTestCluster.h"

namespace kestrova::test {

namespace pgshared {

inline TPgTestCluster* gCluster = nullptr;
inline std::string gClusterError;

class TClusterEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    try {
      gCluster = new TPgTestCluster(10);
    } catch (const std::exception& e) {
      gClusterError = e.what();
    }
  }
  void TearDown() override {
    delete gCluster;
    gCluster = nullptr;
  }
};

inline ::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(new TClusterEnvironment);

}  // namespace pgshared

//! The program's cluster; raises when it could not be made.
inline TPgTestCluster& Cluster() {
  if (!pgshared::gCluster) throw std::runtime_error("no PostgreSQL cluster: " + pgshared::gClusterError);
  return *pgshared::gCluster;
}

}  // namespace kestrova::test
