// Drive status, user notifications and the first error of an operation.
//
// The layers and formatters report most status bits through slot 6 GetStatus; the host adds its
// own (media word, option word, operation-status word and the derived Status3 bits).
// StatusChange is the one entry every component calls after something about a drive changed:
// it recomputes the status, reacts to the differences and wakes the status watchers.
// User-visible events travel as USER_NOTIFICATION codes through one bounded host-wide queue.
// The first error of an operation is the calling thread's runtime property "ERRCODE".
#pragma once

#include <cstdint>

#include "host/codes.h"
#include "host/op_table.h"

namespace host {

struct DriveRecord;
struct MediaSinkOps;

// Exports.
void StatusChange(DriveHandle handle);
void ProgressChange(DriveHandle handle);
void NotifyUser(DriveHandle handle, uint32_t code);
void NotifyUser2(uint32_t code);
// Sets the calling thread's first error unless one is set; returns the earlier value, or 0
// when this code was stored.
int32_t ReportException(int32_t code);
void MediaRemoved(DriveHandle handle);
void MediaPhysMounted(DriveHandle handle);
void BlockSystemIo(DriveHandle handle);
void UnblockSystemIo(DriveHandle handle);
int32_t PnpRescanNotification(int32_t code);

// Host-internal.
uint64_t QueryDriveStatus(DriveRecord* record, uint32_t* status2, uint32_t* status3,
                          uint32_t* media_instance);
// Takes the oldest notification without waiting: its code (0 when none) and *letter.
uint32_t ReadUserNotification(uint32_t* letter);
// Whether a notification is queued (without taking it).
bool UserNotificationWaiting();
void ClearErrCode();
int32_t GetErrCode();
void NotifyUnsupportedOnce(DriveHandle handle);
void SetEjectNeeded(DriveRecord* record);

// The media-sink operations of every drive record.
const MediaSinkOps& DriveMediaSink();
void OnMediaPresent(DriveRecord* record);
void OnMediaMounted(DriveRecord* record);
void OnMediaGone(DriveRecord* record);
void OnMediaRecheck(DriveRecord* record);

}  // namespace host
