// The label table and the "VDRES" VxD.
#include "frontends/win9x/vynwdres.h"

#include <atomic>
#include <mutex>

#include "frontends/win9x/glue.h"
#include "runtime/names.h"
#include "runtime/vxd.h"

namespace win9x {

namespace {

// Serves short label texts by number through a function table published under a name. Start
// publishes the table when the VxD initialises, and critical exit clears the started flag so that
// a later boot can publish again. On the client side, LoadLabelString finds the table by name and
// calls its slot, which looks the id up in kLabels and widens the text with the runtime's
// mbstowcs.
struct Label {
  uint32_t id;
  const char* text;
};

// Searched in this order.
constexpr Label kLabels[] = {
    {100, "Desactivado"}, {101, "Sin disco"},   {102, "Unid cinta"}, {104, "Cinta"},
    {103, "Cint respal"}, {105, "Ilegible"},    {106, "Sin formato"}, {107, "Montando"},
    {108, "Borrando"},    {109, "Formateando"}, {110, "Sin montar"}, {200, "Dat respal"},
    {201, "Dat respal"},
};

// The result is 0 on every path, so a caller learns of success only from the buffer and should set
// its contents beforehand.
uint32_t LoadStringWImpl(uint32_t, uint32_t id, char16_t* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return 0;
  const char* text = LabelText(id);
  if (text == nullptr) return 0;
  const runtime::RuntimeTable* rtl = BindRuntime();
  if (rtl == nullptr) return 0;
  const int n = rtl->mbstowcs(buffer, text, size);
  // mbstowcs writes no terminator when the text fills the buffer. With size 8, "Sin disco" gives n
  // = 8, and the last slot is overwritten to leave "Sin dis". The -1 of a failed conversion is
  // excluded first, as its unsigned cast would pass the size test.
  if (n != -1 && static_cast<uint32_t>(n) >= size) buffer[size - 1] = 0;
  return 0;
}

const ResourceStringInterface kTable{kResourceStringsVersion, &LoadStringWImpl};

std::mutex g_mu;
bool g_started = false;

// Returns 1 only for the call that publishes the table; Control turns any 0 into a failed
// initialisation.
uint32_t Start() {
  std::lock_guard g(g_mu);
  if (g_started) return 0;
  if (BindRuntime() == nullptr) return 0;
  if (runtime::GetSystemProperty(kResourceStringsName) != 0) return 0;
  if (!runtime::PublishTable(kResourceStringsName, const_cast<ResourceStringInterface*>(&kTable),
                             sizeof kTable))
    return 0;
  g_started = true;
  return 1;
}

bool Control(uint32_t message, platform::vmm::DiocParams* dioc, uint32_t* result) {
  switch (message) {
    case platform::vmm::kDeviceInit:
    case platform::vmm::kSysDynamicDeviceInit:
      return Start() != 0;
    case platform::vmm::kSysCriticalExit: {
      // The name service forgets its names at the system's end; the next boot starts afresh.
      std::lock_guard g(g_mu);
      g_started = false;
      return true;
    }
    case platform::vmm::kW32DeviceIoControl:
      if (result != nullptr) *result = 0;
      return true;
    default:
      (void)dioc;
      return true;
  }
}

std::atomic<const ResourceStringInterface*> g_bound{nullptr};

}  // namespace

const ResourceStringInterface& GetResourceStringInterface() { return kTable; }

const char* LabelText(uint32_t id) {
  for (const Label& l : kLabels)
    if (l.id == id) return l.text;
  return nullptr;
}

const platform::vmm::Ddb& VynwdresDdb() {
  static const platform::vmm::Ddb ddb{{'V', 'Y', 'N', 'W', 'D', 'R', 'E', 'S'}, 0, 0, 0,
                                      0x80000000, &Control, nullptr, 0, 0};
  return ddb;
}

const ResourceStringInterface* BindResourceStrings() {
  const ResourceStringInterface* t = g_bound.load();
  // The cached pointer is used only while the name still resolves to it, since the table can be
  // withdrawn or replaced between calls.
  if (t != nullptr && runtime::FindTable<const ResourceStringInterface>(kResourceStringsName) == t)
    return t;
  t = runtime::FindTable<const ResourceStringInterface>(kResourceStringsName);
  // A table that is too old counts as absent; the null is cached, but the next call looks the name
  // up again.
  if (t != nullptr && t->version < kResourceStringsVersion) t = nullptr;
  g_bound = t;
  return t;
}

uint32_t LoadLabelString(uint32_t id, char16_t* buffer, uint32_t size) {
  const ResourceStringInterface* t = BindResourceStrings();
  return t != nullptr ? t->LoadStringW(0, id, buffer, size) : 0;
}

}  // namespace win9x
