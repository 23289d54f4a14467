// The files the system delivers, by the names they are installed under, with what their
// version resources say: the one place the programs (which embed their own resource), the
// Win32 stand-in (which writes the files of the deliverables whose code lives inside the
// programs here) and the installer read it from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform::win32 {

// The file types of a version resource's fixed information.
inline constexpr uint32_t kFileTypeApp = 1;
inline constexpr uint32_t kFileTypeDll = 2;
inline constexpr uint32_t kFileTypeDriver = 3;

inline constexpr std::string_view kReleaseVersion = "1.04.08a";
inline constexpr std::string_view kCompanyName = "Vantorix";
inline constexpr std::string_view kProductName = "Quillon";

struct Deliverable {
  std::string_view name;  // lower case, as installed
  uint32_t file_type;
  std::string_view description;
};

inline constexpr Deliverable kDeliverables[] = {
    {"oum.exe", kFileTypeApp, "Quillon Command Line Utility"},
    {"vynwapi.dll", kFileTypeDll, "Quillon Application Interface"},
    {"vynnifs.sys", kFileTypeDriver, "Quillon File System"},
    {"vynnpool.sys", kFileTypeDriver, "Quillon Buffer Pool"},
    {"vynnopio.sys", kFileTypeDriver, "Quillon Optical I/O Layer"},
    {"vynnboio.sys", kFileTypeDriver, "Quillon Block I/O Layer"},
    {"vynndrct.sys", kFileTypeDriver, "Quillon Direct Formatter"},
    {"vynnudf.sys", kFileTypeDriver, "Quillon UDF Formatter"},
    {"vynnudfa.sys", kFileTypeDriver, "Quillon UDF Append-Only Formatter"},
    {"vynncofs.sys", kFileTypeDriver, "Quillon Compression Formatter"},
    {"hydmcdb.sys", kFileTypeDriver, "Quillon Optical and Tape Device Driver"},
    {"hydnddm.sys", kFileTypeDriver, "Quillon Device Driver Manager"},
    {"kwrtln.sys", kFileTypeDriver, "Quillon Driver Runtime"},
};

// The index of a deliverable in the table, or the table's size when there is none of that name.
constexpr size_t DeliverableIndex(std::string_view name) {
  size_t i = 0;
  for (const Deliverable& d : kDeliverables) {
    if (d.name == name) return i;
    ++i;
  }
  return i;
}

}  // namespace platform::win32
