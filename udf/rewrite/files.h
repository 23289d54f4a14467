// File operations of the rewritable formatter: the handlers a mounted volume puts into the
// drive's file slots. They work on the volume's name tree and extent lists, move file data
// through the extent I/O, take and give back blocks through the partition allocator, and leave
// the descriptors to the volume flush.
//
// Locking: each handler holds the volume lock (a runtime semaphore) for its whole run; the name
// tree's own lock is taken inside each tree operation. Lock order: volume lock, then name tree,
// then a partition's lock.
#pragma once

#include <cstdint>

#include "host/op_table.h"
#include "udf/rewrite/volume.h"

namespace udf::rewrite {

inline constexpr uint8_t kAttrDirectory = 0x10;
inline constexpr uint8_t kAttrOpen = 0x40;

struct FileAttributes {
  uint32_t attributes = 0;
  uint32_t creation_time = 0;
  uint32_t modification_time = 0;
  uint64_t size = 0;
};

// Common steps of every modifying handler: pending recovery, the space check with `reserve`
// blocks, the automatic flush timer, and an open integrity descriptor before the first change.
bool BeginChange(RewriteVolume* v, uint32_t reserve);
// Runs the pending write-error recovery (every handler does).
void ProcessWriteErrors(RewriteVolume* v);

NodeId FileOpen(RewriteVolume* v, PathComponents path);
NodeId FileCreate(RewriteVolume* v, PathComponents path, uint32_t time);
void FileClose(RewriteVolume* v, NodeId id, const uint32_t* time);
void FileCommit(RewriteVolume* v, NodeId id, const uint32_t* time);
bool FileDelete(RewriteVolume* v, PathComponents path, uint32_t mask);
bool FileRename(RewriteVolume* v, PathComponents new_path, PathComponents old_path);
bool FileRead(RewriteVolume* v, NodeId id, uint64_t offset, uint8_t* buffer, uint32_t length);
bool FileWrite(RewriteVolume* v, NodeId id, uint64_t offset, const uint8_t* buffer,
               uint64_t length);
uint64_t FileGetSize(RewriteVolume* v, NodeId id);
bool FileSetSize(RewriteVolume* v, NodeId id, uint64_t size);
bool DirCreate(RewriteVolume* v, PathComponents path, uint32_t time);
bool DirDelete(RewriteVolume* v, PathComponents path);
bool PathExists(RewriteVolume* v, PathComponents path);
bool GetAttribs(RewriteVolume* v, PathComponents path, char16_t* name, uint32_t count,
                char16_t* short_name, FileAttributes* out);
bool SetAttribs(RewriteVolume* v, PathComponents path, uint8_t keep, uint8_t set);
bool InitFind(RewriteVolume* v, PathComponents path, uint32_t* directory, uint32_t* position);
bool FindNext(RewriteVolume* v, uint32_t directory, uint32_t* position, char16_t* name,
              uint32_t count, char16_t* short_name, FileAttributes* out);
bool ParseName(RewriteVolume* v, PathComponents path, host::ParseNameCallback callback,
               void* user);
void GetMediaInfo(RewriteVolume* v, uint32_t* serial, char16_t* label, uint32_t label_count,
                  char* format_name, uint32_t format_size);
bool SetMediaInfo(RewriteVolume* v, const char16_t* label);
void GetMediaStats(RewriteVolume* v, host::MediaStats* stats);
// The blocks a file's descriptors need for n data blocks (streaming).
uint32_t DescriptorBlocks(const RewriteVolume* v, uint64_t n);

}  // namespace udf::rewrite
