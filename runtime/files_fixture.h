// A test fixture that gives the VMM stand-in a fresh file root with drive C and a Windows
// directory, and helpers to read and write host files directly.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/vmm/vmm.h"
#include "runtime/profile.h"

namespace runtime::testing {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("QUILLON_TEST_TMP");
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = std::filesystem::path(tmp ? tmp : "/tmp") /
            (std::string("rt-") + info->test_suite_name() + "-" + info->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "C" / "WINDOWS");
    platform::vmm::SetFileRoot(root_.string());
    platform::vmm::SetConfigDirectory("C:\\WINDOWS");
    ClearProfileCache();
  }
  void TearDown() override {
    ClearProfileCache();
    platform::vmm::SetFileWritesFail(false);
    platform::vmm::SetFileRoot("");
    std::filesystem::remove_all(root_);
  }
  std::filesystem::path Host(const std::string& rel) const { return root_ / rel; }
  void Put(const std::string& rel, const std::string& bytes) const {
    std::ofstream(Host(rel), std::ios::binary) << bytes;
  }
  std::string Get(const std::string& rel) const {
    std::ifstream in(Host(rel), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::filesystem::path root_;
};

}  // namespace runtime::testing
