// Tests of vynnifs over an in-memory formatter on a host drive record.
#include <cstring>

#include "host/nt5/nt5_test_support.h"
#include "platform/core/bytes.h"

namespace host::nt5::testing {
namespace {

using namespace platform::nt;

constexpr uint32_t kReadWrite = GENERIC_READ | GENERIC_WRITE;

TEST_F(Nt5Test, WritesAFileAndReadsItBack) {
  FileObject* f = nullptr;
  uint64_t info = 0;
  ASSERT_EQ(Open("\\hello.txt", kReadWrite, 0, FILE_CREATE, 0, &f, &info), STATUS_SUCCESS);
  EXPECT_EQ(info, FILE_CREATED);
  const char text[] = "hello, disc";
  IoStatusBlock iosb;
  ASSERT_EQ(IoWriteFile(f, text, 11, nullptr, 0, &iosb), STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, 11u);
  EXPECT_EQ(fmt_.Content(u"hello.txt"), "hello, disc");
  char back[32] = {};
  int64_t zero = 0;
  ASSERT_EQ(IoReadFile(f, back, sizeof(back), &zero, 0, &iosb), STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, 11u);
  EXPECT_STREQ(back, "hello, disc");
  Close(f);
}

}  // namespace
}  // namespace host::nt5::testing
