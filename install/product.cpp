#include "install/product.h"

#include <filesystem>

#include "platform/win32/deliverables.h"
#include "platform/win32/version_resource.h"

namespace install {

namespace w = platform::win32;

namespace {

// Every file of the step lists, by its delivered name.
constexpr std::string_view kProductFiles[] = {
    "ouminst.dll", "vynwcmd.exe", "vynwcres.dll", "vynwctrl.exe", "vynwshx.dll", "vynmrmsg.iso", "oum.exe",
    "vynwapi.dll", "kwrtln.sys", "vynndres.sys", "kwcdbhk5.sys", "kwcdbhk4.sys", "vynnifs.sys", "vynnpool.sys",
    "vynnopio.sys", "vynnboio.sys", "vynncofs.sys", "vynndrct.sys", "vynnudf.sys", "vynnudfa.sys", "vyn4ifs.sys",
    "vyn4pool.sys", "vyn4opio.sys", "vyn4boio.sys", "vyn4cofs.sys", "vyn4drct.sys", "vyn4udf.sys", "vyn4udfa.sys",
    "hydmcdb.sys", "hydnddm.sys", "hydncdb.sys", "vynwboio.vxd", "vynwcofs.vxd", "vynwdrct.vxd", "vynwopio.vxd",
    "vynwudf.vxd", "vynwudfa.vxd", "kwprop.vxd", "kwrtlw.vxd", "vynwifs.vxd", "vynwdres.vxd", "vynwpool.vxd",
    "hydwcdb.vxd", "hydwddm.vxd", "vyndrive.ico",
    // The tape group.
    "vynndofs.sys", "vynnbtio.sys", "vynnq113.sys", "vynntpio.sys", "vynnwtdc.sys", "vynwdofs.vxd", "vynwbtio.vxd",
    "vynwq113.vxd", "vynwtpio.vxd", "vynwwtdc.vxd", "tapeltr.vxd",
    // The diagnostics group.
    "kwdiag.exe", "kwdiagv.vxd", "zepimon.vxd", "kwdiagn.sys", "nzepimon.sys", "vynwmon.exe", "vynndiag.sys",
    "vyn4diag.sys", "vynwdiag.vxd",
};

// Only .exe and .dll in lower case are told apart; any other suffix gives the driver type.
uint32_t TypeOf(std::string_view name) {
  if (name.ends_with(".exe")) return w::kFileTypeApp;
  if (name.ends_with(".dll")) return w::kFileTypeDll;
  return w::kFileTypeDriver;
}

}  // namespace

bool WriteProductFolder(const std::string& folder, std::string_view version, std::string* error) {
  std::error_code ec;
  // A folder that cannot be made is not reported here but by the first file that fails to be
  // written.
  std::filesystem::create_directories(folder, ec);
  for (std::string_view name : kProductFiles) {
    const size_t index = w::DeliverableIndex(name);
    w::VersionFields fields;
    // An index outside the table means the name has no entry, so this test must come before the
    // table is read.
    if (index < std::size(w::kDeliverables)) {
      fields = w::FieldsOf(w::kDeliverables[index]);
    } else {
      fields.description = "Quillon component";
      fields.company = w::kCompanyName;
      fields.product_name = w::kProductName;
      fields.internal_name = name.substr(0, name.find('.'));
      fields.original_filename = name;
      fields.file_type = TypeOf(name);
    }
    // Set after both branches, so a version from the table is replaced and the whole folder
    // carries one version.
    fields.file_version = version;
    fields.product_version = version;
    const std::string path = folder + "/" + std::string(name);
    if (!w::WriteStandInFile(path, fields)) {
      if (error) *error = "cannot write " + path;
      return false;
    }
  }
  return true;
}

}  // namespace install
