// Device records: matching, wildcard capabilities, properties and store sections.
#include "devices/manager/devicedb.h"

#include <array>
#include <cstdio>
#include <vector>

namespace edm {
namespace {

// Decides whether two configurations describe the same device, derives capability bits from make
// and model patterns, and keeps device records in numbered store sections. Name comparison and
// wildcard matching share the same ASCII-only case folding. The MakeName key of a section doubles
// as its in-use marker: Save picks an index by it, MarkRemoved overwrites it, and Load reads the
// section back. Properties live only in memory, and their list nodes' addresses serve as keys in
// the memory table.
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// A row applies only when both patterns match; its set bits go in before its clear bits come out.
struct CapabilityRow {
  std::string_view make;
  std::string_view model;
  uint32_t set;
  uint32_t clear;
};

// Matching rows add up instead of the first one winning. An empty make or model matches no row,
// not even through "*", because WildcardMatch pairs an empty string only with another empty one.
constexpr std::array<CapabilityRow, 12> kCapabilityTable = {{
    {"*", "*35?0*", 0x02, 0},
    {"*", "*37?0*", 0x02, 0},
    {"*", "*61??*", 0x02, 0},
    {"*", "*MLR*", 0x02, 0},
    {"*", "*DAT*", 0x82, 0},
    {"*", "*PYTHON*", 0x82, 0},
    {"*EXA*", "*8*", 0x82, 0},
    {"*EXA*", "*4*", 0x82, 0},
    {"*SONY*", "*", 0x82, 0},
    {"*HP*", "*1533*", 0x82, 0},
    {"*HP*", "*3547*", 0x82, 0},
    {"*TAN*", "*", 0x40, 0},
}};

// Each star met pushes two alternatives, so nine pattern stars need 18 entries and still fit.
// Beyond the limit new alternatives are dropped, and the result is exact only while they all fit.
constexpr size_t kMaxAlternatives = 19;

}  // namespace

bool TrimmedNamesEqual(std::string_view a, std::string_view b) {
  a = TrimBlanks(a);
  b = TrimBlanks(b);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Upper(a[i]) != Upper(b[i])) return false;
  return true;
}

// Backtracking walk without recursion: i and j are the positions in pattern and text, and alts is
// a stack of positions still to try. "*HP*" against "HP": the star first takes 'H', then 'H' fails
// against 'P'; the popped alternative (1, 0) lets the star match nothing, "HP" matches, and the
// last star is skipped at the end of the text.
bool WildcardMatch(std::string_view p, std::string_view t) {
  // Must come before the walk, which would otherwise let "*" match an empty text by skipping the
  // star.
  if (p.empty() || t.empty()) return p.empty() && t.empty();
  struct Alt {
    size_t i, j;
  };
  std::array<Alt, kMaxAlternatives> alts;
  size_t kept = 0;
  size_t i = 0, j = 0;
  auto keep = [&](size_t ai, size_t aj) {
    if (kept < kMaxAlternatives) alts[kept++] = Alt{ai, aj};
  };
  // A position reached a second time ends as it did the first time (it failed, or the match
  // would be over), so it is abandoned at once; this keeps the walk within |p| x |t| steps.
  std::vector<uint8_t> seen((p.size() + 1) * (t.size() + 1), false);
  for (;;) {
    bool ok;
    if (i == p.size() && j == t.size()) return true;
    // One flag per (i, j) pair, stored row by row; a row has t.size() + 1 entries because j may
    // stand at the end of the text.
    uint8_t& visited = seen[i * (t.size() + 1) + j];
    if (visited) {
      if (kept == 0) return false;
      --kept;
      i = alts[kept].i;
      j = alts[kept].j;
      continue;
    }
    visited = 1;
    if (i < p.size() && p[i] == '*') {
      if (j == t.size()) {
        ++i;  // at the end of the text a star can only match nothing
        continue;
      }
      keep(i, j + 1);  // the star taking one more character
      keep(i + 1, j);  // the star matching nothing
      ++i, ++j;        // first: exactly one character
      continue;
    }
    // Mirror case: a star in the text absorbs pattern characters, so "abc" matches "a*".
    if (j < t.size() && t[j] == '*') {
      if (i == p.size()) {
        ++j;
        continue;
      }
      keep(i + 1, j);
      keep(i, j + 1);
      ++i, ++j;
      continue;
    }
    // The bounds tests come first since either side may have run out. '?' needs a real character
    // opposite it, so "*35?0*" rejects "DLT350".
    ok = i < p.size() && j < t.size() && (p[i] == '?' || t[j] == '?' || Upper(p[i]) == Upper(t[j]));
    if (ok) {
      ++i, ++j;
      continue;
    }
    if (kept == 0) return false;
    --kept;
    i = alts[kept].i;
    j = alts[kept].j;
  }
}

// The test is not symmetric: only `fresh` can leave the type open with 0 or switch off the
// peripheral check by lacking CFG_PERIPH_VALID. The bus address is not compared, so identical
// drives need SameAddress to tell them apart.
bool ConfigMatches(const DRIVER_CONFIG& record, const DRIVER_CONFIG& fresh) {
  if (fresh.device_type() != 0 && fresh.device_type() != record.device_type()) return false;
  if (fresh.rom_version() != record.rom_version()) return false;
  if (fresh.byte47() != record.byte47()) return false;
  if ((fresh.setting_flags() & CFG_PERIPH_VALID) &&
      fresh.peripheral_type() != record.peripheral_type())
    return false;
  return TrimmedNamesEqual(record.make_name(), fresh.make_name()) &&
         TrimmedNamesEqual(record.model_name(), fresh.model_name());
}

bool SameAddress(const DRIVER_CONFIG& a, const DRIVER_CONFIG& b) {
  return a.tape_card() == b.tape_card() && a.io_port() == b.io_port() && a.addr() == b.addr() &&
         a.unit() == b.unit();
}

// Start 8 with "TANDBERG" and "MLR3" gains 0x02 from the MLR row and 0x40 from the TAN row, giving
// 0x4A.
uint32_t ApplyCapabilityTable(uint32_t start, std::string_view make, std::string_view model) {
  uint32_t bits = start;
  for (const auto& row : kCapabilityTable) {
    if (WildcardMatch(row.make, make) && WildcardMatch(row.model, model)) {
      bits |= row.set;
      bits &= ~row.clear;
    }
  }
  return bits;
}

// Names compare exactly, case included. A missing property and one set to 0 both give 0.
uint32_t GetProperty(const EDM_DEVICE& device, std::string_view name) {
  for (const auto& p : device.properties)
    if (p.name == name) return p.value;
  return 0;
}

// Only a new property is tracked; a changed value reuses its node. Tracking by node address works
// because std::list does not move its elements, and the node must be in the list before it has
// that address, hence the undo when Track refuses.
bool SetProperty(EDM_DEVICE& device, std::string_view name, uint32_t value, MemoryTable* memory) {
  for (auto& p : device.properties) {
    if (p.name == name) {
      p.value = value;
      return true;
    }
  }
  device.properties.push_front(Property{std::string(name), value});
  if (memory && !memory->Track(&device.properties.front(), sizeof(Property) + name.size() + 1)) {
    device.properties.pop_front();
    return false;
  }
  return true;
}

// The entries must be released before clear() destroys the nodes whose addresses identify them.
void ClearProperties(EDM_DEVICE& device, MemoryTable* memory) {
  if (memory)
    for (const auto& p : device.properties) memory->Free(&p);
  device.properties.clear();
}

void RefreshConfig(EDM_DEVICE& device, const DRIVER_CONFIG& fresh, int32_t index) {
  if (index != -1) device.index = index;
  DRIVER_CONFIG& c = device.config;
  c.set_tape_card(fresh.tape_card());
  c.set_max_rate(fresh.max_rate());
  c.set_port_delay(fresh.port_delay());
  // Bits 0-3 come from the fresh flags and the others stay: record 0x00C5 with fresh 0x0032 gives
  // 0x00C2.
  c.set_setting_flags(static_cast<uint16_t>((c.setting_flags() & ~0x000Fu) |
                                            (fresh.setting_flags() & 0x000Fu)));
}

// "Device." plus at most ten digits and the NUL take 18 bytes, so the buffer cannot cut a name
// short.
std::string SectionName(int32_t index) {
  if (index < 0) return std::string();
  char buf[24];
  std::snprintf(buf, sizeof buf, "Device.%d", index);
  return buf;
}

namespace {
constexpr std::string_view kNotUsed = "NOT USED";
constexpr std::string_view kRemoved = "Removed";
}  // namespace

// Only MakeName decides. A section without that key reads as the default "NOT USED", so an
// unwritten index counts as free.
SlotState DeviceStoreView::Slot(int32_t index) {
  if (index == -1) return SlotState::kFreeNeverUsed;
  std::string make = store_.ReadText(kDeviceStoreFile, SectionName(index), "MakeName", kNotUsed, 80);
  if (make == kNotUsed) return SlotState::kFreeNeverUsed;
  if (make == kRemoved) return SlotState::kFreeRemoved;
  return SlotState::kInUse;
}

DRIVER_CONFIG DeviceStoreView::Load(int32_t index) {
  const std::string s = SectionName(index);
  // Absent numbers read as 0, and the casts below keep only the low bits that fit the field.
  auto num = [&](std::string_view key) { return store_.ReadNumber(kDeviceStoreFile, s, key, 0); };
  DRIVER_CONFIG c;
  c.set_make_name(store_.ReadText(kDeviceStoreFile, s, "MakeName", kNotUsed, cfg::kMakeNameSize));
  c.set_model_name(store_.ReadText(kDeviceStoreFile, s, "ModelName", kNotUsed, cfg::kModelNameSize));
  c.set_device_type(static_cast<uint8_t>(num("Device Type")));
  c.set_tape_card(static_cast<uint16_t>(num("Tape Card")));
  c.set_addr(static_cast<uint8_t>(num("Addr")));
  c.set_io_port(static_cast<uint16_t>(num("IO Port")));
  c.set_irq(static_cast<uint8_t>(num("IRQ")));
  c.set_dma(static_cast<uint8_t>(num("DMA")));
  c.set_max_rate(static_cast<uint16_t>(num("Prefered Rate")));
  c.set_drive_mode(static_cast<uint8_t>(num("Drive Mode")));
  c.set_port_delay(static_cast<uint8_t>(num("Port Delay")));
  c.set_rom_version(num("ROM version"));
  c.set_setting_flags(static_cast<uint16_t>(num("Setting Flags")));
  c.set_peripheral_type(static_cast<uint8_t>(num("Peripheral type")));
  return c;
}

bool DeviceStoreView::Save(EDM_DEVICE& d) {
  int32_t index = d.index;
  // An index whose slot is no longer in use is given up, and the search restarts at 0. With 0 and
  // 2 in use and 1 removed, the record gets 1.
  if (index == -1 || Slot(index) != SlotState::kInUse) {
    index = 0;
    while (Slot(index) == SlotState::kInUse) ++index;
  }
  const std::string s = SectionName(index);
  const DRIVER_CONFIG& c = d.config;
  bool ok = true;
  auto text = [&](std::string_view key, const std::string& v) {
    // The write stands left of && so that it still runs after an earlier key failed; ok then stays
    // false.
    ok = store_.WriteText(kDeviceStoreFile, s, key, v) && ok;
  };
  auto num = [&](std::string_view key, uint32_t v) {
    ok = store_.WriteNumber(kDeviceStoreFile, s, key, v) && ok;
  };
  text("MakeName", c.make_name());
  text("ModelName", c.model_name());
  num("Device Type", c.device_type());
  num("Tape Card", c.tape_card());
  num("Addr", c.addr());
  num("IO Port", c.io_port());
  num("IRQ", c.irq());
  num("DMA", c.dma());
  num("Prefered Rate", c.max_rate());
  num("Drive Mode", c.drive_mode());
  num("Port Delay", c.port_delay());
  num("ROM version", c.rom_version());
  num("Setting Flags", c.setting_flags());
  num("Peripheral type", c.peripheral_type());
  num("Writable Device", d.writable);
  num("MediaAtBootup", d.media_at_boot);
  if (ok) d.index = index;
  return ok;
}

// Only MakeName changes; the section's other keys stay until a later Save overwrites them. A
// negative index has no section, so there is nothing to do and the call succeeds.
bool DeviceStoreView::MarkRemoved(int32_t index) {
  if (index < 0) return true;
  return store_.WriteText(kDeviceStoreFile, SectionName(index), "MakeName", kRemoved);
}

// These four accessors share the section with the keys Save writes, so a caller's key with one of
// those names reaches the record's own value.
std::string DeviceStoreView::ReadText(const EDM_DEVICE& d, std::string_view key,
                                      std::string_view def, size_t size) {
  return store_.ReadText(kDeviceStoreFile, SectionName(d.index), key, def, size);
}
uint32_t DeviceStoreView::ReadNumber(const EDM_DEVICE& d, std::string_view key, uint32_t def) {
  return store_.ReadNumber(kDeviceStoreFile, SectionName(d.index), key, def);
}
bool DeviceStoreView::WriteText(const EDM_DEVICE& d, std::string_view key, std::string_view text) {
  return store_.WriteText(kDeviceStoreFile, SectionName(d.index), key, text);
}
bool DeviceStoreView::WriteNumber(const EDM_DEVICE& d, std::string_view key, uint32_t value) {
  return store_.WriteNumber(kDeviceStoreFile, SectionName(d.index), key, value);
}

}  // namespace edm
