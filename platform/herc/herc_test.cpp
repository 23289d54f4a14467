// The monochrome adapter: the bus without a card, the CRTC through its index and data ports,
// and the monitor's picture from the interleaved banks of display memory.
#include "platform/herc/herc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace platform::herc {
namespace {

// The 720x348 graphics geometry: 45 characters of 16 pixels, 87 rows of 4 scan lines.
void ProgramGraphics(Adapter& a) {
  const uint8_t values[] = {0x35, 0x2D, 0x2E, 0x07, 0x5B, 0x02, 0x57, 0x57, 0x00, 0x03};
  for (int r = 0; r < 10; ++r) a.Out16(kCrtcIndexPort, static_cast<uint16_t>(r | values[r] << 8));
  a.Out8(kConfigPort, kConfigAllowGraphics);
  a.Out8(kModePort, kModeGraphics | kModeDisplayOn);
}

TEST(HercTest, NoCardAnswersAnEmptyBus) {
  InstallAdapter(nullptr);
  PortOut16(kCrtcIndexPort, 0x120F);
  PortOut8(kCrtcIndexPort, 0x0F);
  EXPECT_EQ(PortIn8(kCrtcDataPort), 0xFF);
  EXPECT_EQ(FrameBuffer(kFrameAddress), nullptr);
}

TEST(HercTest, CrtcRegistersAndFrameBufferThroughTheBus) {
  Adapter a;
  InstallAdapter(&a);
  PortOut16(kCrtcIndexPort, 0x340F);  // register 15 := 0x34
  PortOut8(kCrtcIndexPort, 0x0F);
  EXPECT_EQ(PortIn8(kCrtcDataPort), 0x34);
  EXPECT_EQ(a.crtc(15), 0x34);
  EXPECT_EQ(FrameBuffer(kFrameAddress), a.memory());
  EXPECT_EQ(FrameBuffer(kFrameAddress + 0xFFFF), a.memory() + 0xFFFF);
  EXPECT_EQ(FrameBuffer(kFrameAddress + 0x10000), nullptr);
  EXPECT_EQ(FrameBuffer(kFrameAddress - 1), nullptr);
  InstallAdapter(nullptr);
}

TEST(HercTest, PictureFollowsModeAndBanks) {
  Adapter a;
  // Text mode and a switched-off display show nothing, whatever the memory holds.
  a.memory()[0] = 0xFF;
  Picture dark = a.Render();
  EXPECT_EQ(dark.width, 720);
  EXPECT_FALSE(dark.Lit(0, 0));

  ProgramGraphics(a);
  uint8_t* m = a.memory();
  m[0] = 0x80;                    // line 0, pixel 0
  m[8192 + 1] = 0x01;             // line 1, pixel 15
  m[3 * 8192 + 89] = 0x01;        // line 3, pixel 719
  m[86 * 90 + 3 * 8192] = 0x40;   // line 347, pixel 1
  m[kPageBytes] = 0xFF;           // page 1 is not shown
  Picture p = a.Render();
  ASSERT_EQ(p.width, 720);
  ASSERT_EQ(p.height, 348);
  EXPECT_TRUE(p.Lit(0, 0));
  EXPECT_FALSE(p.Lit(1, 0));
  EXPECT_TRUE(p.Lit(15, 1));
  EXPECT_TRUE(p.Lit(719, 3));
  EXPECT_TRUE(p.Lit(1, 347));
  EXPECT_FALSE(p.Lit(0, 4));

  // Page 1 only when the configuration switch allows it.
  a.Out8(kModePort, kModeGraphics | kModeDisplayOn | kModePage1);
  EXPECT_FALSE(a.Render().Lit(0, 4));
  a.Out8(kConfigPort, kConfigAllowGraphics | kConfigAllowPage1);
  EXPECT_TRUE(a.Render().Lit(7, 0));

  a.Out8(kModePort, kModeGraphics);  // display off
  EXPECT_FALSE(a.Render().Lit(0, 0));
}

TEST(HercTest, WritesThePictureAsPng) {
  Adapter a;
  ProgramGraphics(a);
  for (int i = 0; i < 90; i += 2) a.memory()[i] = 0xF0;
  const char* tmp = std::getenv("QUILLON_TEST_TMP");
  std::string folder = std::string(tmp ? tmp : "/tmp") + "/herc";
  std::filesystem::create_directories(folder);
  std::string path = folder + "/stripes.png";
  ASSERT_TRUE(a.WritePng(path));
  EXPECT_GT(std::filesystem::file_size(path), 50u);
  EXPECT_FALSE(WritePicturePng(Picture{}, path));
}

}  // namespace
}  // namespace platform::herc
