// The label texts of vynndres: every id the host and the backup formatter ask for, the search
// order of the table, buffers too small for a text, and ids the table does not hold.
#include "platform/vynndres/vynndres.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::vynndres {
namespace {

std::u16string Load(uint32_t id, uint32_t chars) {
  std::u16string buffer(16, u'#');
  LoadStringW(0, id, buffer.data(), chars);
  size_t end = buffer.find(u'\0');
  return end == std::u16string::npos ? buffer : buffer.substr(0, end);
}

TEST(VynndresTest, TextsByIdAndBufferSize) {
  struct Case {
    uint32_t id;
    uint32_t chars;
    const char16_t* text;
  } cases[] = {
      {100, 16, u"Desactivado"}, {101, 16, u"Sin disco"},  {102, 16, u"Unid cinta"},
      {103, 16, u"Cint respal"}, {104, 16, u"Cinta"},      {105, 16, u"Ilegible"},
      {106, 16, u"Sin formato"}, {107, 16, u"Montando"},   {108, 16, u"Borrando"},
      {109, 16, u"Formateando"}, {110, 16, u"Sin montar"}, {200, 16, u"Dat respal"},
      {201, 16, u"Dat respal"},
      // A filled buffer ends in a terminator in place of its last character.
      {101, 9, u"Sin disc"},     {101, 10, u"Sin disco"},  {101, 1, u""},
  };
  for (const Case& c : cases) EXPECT_EQ(Load(c.id, c.chars), c.text) << c.id << " " << c.chars;
}

TEST(VynndresTest, UnknownIdsAndEmptyBuffersAreLeftAlone) {
  std::u16string buffer(4, u'#');
  EXPECT_EQ(LoadStringW(0, 111, buffer.data(), 4), 0);
  EXPECT_EQ(buffer, u"####");
  EXPECT_EQ(LoadStringW(0, 101, buffer.data(), 0), 0);
  EXPECT_EQ(buffer, u"####");
  EXPECT_EQ(LoadStringW(0, 101, nullptr, 4), 0);
}

}  // namespace
}  // namespace platform::vynndres
