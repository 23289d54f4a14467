// vynwapi, the user-mode API: the exports through which every program controls the file system.
// Each export that talks to the host sends one ApiRequest to the control device "\\.\VYNWIFS"
// and returns 0 (or the caller's default) when the request fails; output pointers may be null.
// Drive letters are ASCII letters passed as ints.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/control/records.h"
#include "platform/user/user.h"

namespace api {

using platform::user::Hwnd;
// A callback of the program: called once with its user data on the thread that called
// VynInitCallbacks1, while that thread dispatches messages.
using VynCallback = void (*)(uint32_t user_data);

// ---- Instance and library entry --------------------------------------------------------

int VynInitInstance();
int VynTermInstance();
inline constexpr uint32_t DLL_PROCESS_DETACH = 0;
inline constexpr uint32_t DLL_PROCESS_ATTACH = 1;
inline constexpr uint32_t DLL_THREAD_ATTACH = 2;
inline constexpr uint32_t DLL_THREAD_DETACH = 3;
// The library's attach and detach step; 0 on attach refuses the load.
int VynLibraryEntry(uint32_t reason);

// ---- Drive status and media ------------------------------------------------------------

int VynGetDriveStatus2(int drive, uint64_t* status1, uint32_t* status2, uint32_t* status3,
                       uint32_t* media_instance);
int VynGetDriveStatus(int drive, uint32_t* status1, uint32_t* status2, uint32_t* status3,
                      uint32_t* media_instance);
int VynGetDriveStatus1(int drive, uint32_t* status1, uint32_t* status2, uint32_t* status3,
                       uint32_t* media_instance);
int VynGetDriveCaps(int drive, uint32_t* caps);
int VynGetFileSystemStatus(uint32_t* fs_status);
int VynPnpDevice(int16_t value);
int VynGetMediaStats(int drive, host::control::MediaStats* stats);
int VynGetMediaInfo(int drive, char* label, size_t label_size, char* format_name,
                    size_t name_size, uint32_t* value);
int VynSetMediaInfo(int drive, const char* label);
int VynGetFormatName(int16_t index, char* buffer, size_t size);
int VynGetFormatCaps(int drive, const char* format_name, uint32_t* format_caps);
int VynGetUserNotificationCode(int* drive, int* code);
int VynGetDriveProgress(int drive, host::control::DriveProgress* progress);
int VynGetMediaMetrics(int drive, uint32_t media_instance, host::control::MediaMetrics* metrics);
int VynGetDriveName(int drive, char* buffer, size_t size);

// ---- Asynchronous operations -----------------------------------------------------------

uint32_t VynStartAsyncOp(int drive, uint32_t media_instance, uint16_t op_type, uint16_t op_flags,
                         const char* format_name, const char* label);
uint32_t VynStartAsyncOpEx(int drive, uint32_t media_instance, uint16_t op_type,
                           uint16_t op_flags, const char* format_name, const char* label,
                           uint32_t extra_length, const void* extra_data);
uint32_t VynStartEraseOp(int drive, uint32_t media_instance);
// Copies the first 32 bytes of the OpStatus (the last two progress words stay as they were).
int VynGetOpStatus(uint32_t op_handle, host::control::OpStatus* status);
int VynGetOpStatusEx(uint32_t op_handle, host::control::OpStatus* status);
int VynAbortOp(uint32_t op_handle);
int VynFreeOpHandle(uint32_t op_handle);

// ---- Automatic mount, rewind and flush -------------------------------------------------

int VynDisableAutoMount(int drive);
int VynEnableAutoMount(int drive);
int VynAbortAutoMount(int drive);
int VynDisableAutoRewind(int drive);
int VynEnableAutoRewind(int drive);
int VynDisableAutoFlush(int drive);
int VynEnableAutoFlush(int drive);

// ---- Properties and configuration ------------------------------------------------------

uint32_t VynGetProperty(int drive, const char* name);
int VynSetProperty(int drive, const char* name, uint32_t value);
// Returns the length of the text delivered (the host's value, else the default).
int VynGetConfigString(int drive, const char* key, const char* default_text, char* buffer,
                       size_t size);
int VynSetConfigString(int drive, const char* key, const char* value);
uint32_t VynGetConfigValue(int drive, const char* key, uint32_t default_value);
int VynSetConfigValue(int drive, const char* key, uint32_t value);

// ---- Direct access ---------------------------------------------------------------------

int VynGetAppendAddress(int drive, uint32_t media_instance, uint32_t value, uint32_t* address);
int VynFindFilemark(int drive, uint32_t media_instance, uint32_t value1, uint32_t value2,
                    uint32_t value3, uint32_t* result);
// The buffer holds frame_count x block size x frame blocks bytes of the medium's geometry;
// `blocks` receives the number of blocks moved.
int VynDirectRead(int drive, uint32_t media_instance, uint32_t partition, uint32_t address,
                  uint32_t frame_count, void* buffer, uint32_t* blocks);
int VynDirectWrite(int drive, uint32_t media_instance, uint32_t partition, uint32_t address,
                   uint32_t frame_count, const void* buffer, uint32_t* blocks);

// ---- Programs and paths ----------------------------------------------------------------

// Starts the command processor with the command text (the caller's text is not changed).
int VynCommand(const char* text);
// The product INI path beside the library, empty when the library's folder is unknown.
const char* VynGetIniFileName();

// ---- Callbacks and the eject rendezvous ------------------------------------------------

inline constexpr uint32_t WM_API_CALLBACK = platform::user::WM_USER + 100;
inline constexpr const char kCallbackWindowClass[] = "VYNAPI Callback Window";

int VynInitCallbacks1(Hwnd owner_window);
uint32_t VynCallOnDriveStatusChange2(int drive, uint64_t status1_ref, uint32_t status2_ref,
                                     uint32_t status3_ref, uint32_t media_instance_ref,
                                     uint64_t status1_mask, uint32_t status2_mask,
                                     uint32_t status3_mask, VynCallback callback,
                                     uint32_t user_data);
uint32_t VynCallOnDriveStatusChange(int drive, uint32_t status1_ref, uint32_t status2_ref,
                                    uint32_t status3_ref, uint32_t media_instance_ref,
                                    uint32_t status1_mask, uint32_t status2_mask,
                                    uint32_t status3_mask, VynCallback callback,
                                    uint32_t user_data);
uint32_t VynCallOnDriveStatusChange1(int drive, uint32_t status1_ref, uint32_t status2_ref,
                                     uint32_t status3_ref, uint32_t media_instance_ref,
                                     uint32_t status1_mask, uint32_t status2_mask,
                                     uint32_t status3_mask, VynCallback callback,
                                     uint32_t user_data);
uint32_t VynCallOnOpStatusChange(uint32_t op_handle, const host::control::OpStatus* reference,
                                 VynCallback callback, uint32_t user_data);
uint32_t VynCallOnUserNotification(VynCallback callback, uint32_t user_data);
int VynCancelCallback(uint32_t handle);

// Waits until the user asks to eject `drive`; for an application that wants to be told.
int VynEjectRequestNotify(int drive);
// Wakes the application waiting for `drive` (1), or when none waits starts the unmount with
// eject itself (0).
int VynProcessEjectRequestNotify(int drive);
int VynEjectRequestTerminateNotify(int drive);

}  // namespace api
