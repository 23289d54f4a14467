// The label texts of vynndres and their lookup.
#include "platform/vynndres/vynndres.h"

namespace platform::vynndres {
namespace {

struct Label {
  uint32_t id;
  const char* text;
};

// Searched in this order.
constexpr Label kLabels[] = {
    {kDisabled, "Desactivado"}, {kNoDisc, "Sin disco"},       {kTapeDrive, "Unid cinta"},
    {kTape, "Cinta"},           {kBackupTape, "Cint respal"}, {kUnreadable, "Ilegible"},
    {kUnformatted, "Sin formato"}, {kMounting, "Montando"},   {kErasing, "Borrando"},
    {kFormatting, "Formateando"}, {kNotMounted, "Sin montar"}, {kBackupData, "Dat respal"},
    {kBackupData2, "Dat respal"},
};

}  // namespace

int LoadStringW(uint32_t, uint32_t id, char16_t* buffer, uint32_t chars) {
  if (buffer == nullptr || chars == 0) return 0;
  for (const Label& label : kLabels) {
    if (label.id != id) continue;
    // The texts are single-byte characters: each widens to itself, as a multibyte conversion
    // of them does. The conversion stops at the buffer's end without a terminator, which then
    // replaces the last character.
    uint32_t n = 0;
    for (const char* t = label.text; *t != 0 && n < chars; ++t, ++n) {
      buffer[n] = static_cast<unsigned char>(*t);
    }
    if (n < chars) {
      buffer[n] = 0;
    } else {
      buffer[chars - 1] = 0;
    }
    return 0;
  }
  return 0;
}

}  // namespace platform::vynndres
