// The 8-bit Linux exit status of each kind of 32-bit exit code.
#include "platform/core/exit_status.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

// Neighbouring codes pin the range edges: 125 and 126, 1599 and 1600, 1649 and 1650 must fall on
// different sides.
TEST(ExitStatus, EveryKindOfCodeHasItsDocumentedStatus) {
  struct Case {
    uint32_t code;
    int status;
  } cases[] = {{0, 0},          {2, 2},           {13, 13},         {125, 125},
               {126, 255},      {256, 255},       {1599, 255},      {1600, 200},
               {1602, 202},     {1603, 203},      {1618, 218},      {1633, 233},
               {1639, 239},     {1641, 241},      {1649, 249},      {1650, 255},
               {3010, 250},     {0x70669, 251},   {0x8004FFFF, 254}, {0x80004003, 254},
               {0x7FFFFFFF, 255}, {0xFFFFFFFF, 254}};
  // A mismatch does not stop the loop; the streamed code names the failing row in decimal, so
  // 0x8004FFFF prints as 2147811327.
  for (const Case& c : cases) EXPECT_EQ(LinuxExitStatus(c.code), c.status) << c.code;
}

}  // namespace
}  // namespace platform
