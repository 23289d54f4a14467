// The oplock package: opportunistic locks a program asks of a file system on one open file, so
// that it may cache the file's data while nobody else uses the file, and is told (the request
// it left pending completes) when another open, read, write or lock needs it to let go.
//
// A file system keeps one Oplock per file (in its FCB), hands the oplock file-system controls to
// FsRtlOplockFsctrl and lets FsRtlCheckOplock look at every create, read, write, lock,
// size change and cleanup of the file first.
//
// Kinds. Level 1, batch and filter oplocks are exclusive: granted to a file object when the
// file has no other open (the count the file system passes is 1) and no oplock; a level 2
// oplock is shared: granted to any number of file objects while the file holds no exclusive
// oplock and no byte-range locks (the count passed is 0).
//
// Breaks, by what another file object does (the owner's own requests never break its oplock):
//   create         a level 1 or batch oplock breaks to level 2 when the open asks for no more
//                  than reading (data, attributes, execute, synchronize) and keeps the file's
//                  contents, to none otherwise; a filter oplock breaks to none when the open
//                  asks to write or delete or shares no reading; level 2 oplocks break to none
//                  when the open supersedes or overwrites the file. An open asking only for
//                  attributes breaks nothing.
//   read           a level 1 or batch oplock breaks to level 2.
//   write, lock,   an exclusive oplock breaks to none; level 2 oplocks break to none.
//   size change
//   cleanup        the owner's cleanup gives its oplock up (the pending request completes with
//                  FILE_OPLOCK_BROKEN_TO_NONE) and lets the operations waiting on it go.
// A break completes the owner's pending request with STATUS_SUCCESS and the information
// FILE_OPLOCK_BROKEN_TO_LEVEL_2 or FILE_OPLOCK_BROKEN_TO_NONE. Breaks of level 2 oplocks need no
// answer. A broken exclusive oplock holds the operation that broke it (and those that come
// after) until the owner acknowledges (FSCTL_OPLOCK_BREAK_ACKNOWLEDGE, which keeps a level 2
// oplock when the break was to level 2 and stays pending as its request;
// FSCTL_OPLOCK_BREAK_ACK_NO_2; FSCTL_OPBATCH_ACK_CLOSE_PENDING, after which the operations wait
// for the owner's cleanup) or cleans up. A create asking FILE_COMPLETE_IF_OPLOCKED is not held:
// it is answered STATUS_OPLOCK_BREAK_IN_PROGRESS at once. FSCTL_OPLOCK_BREAK_NOTIFY stays
// pending until no break is in progress. No break times out.
//
// Waiting: FsRtlCheckOplock with a completion routine calls the pre-post routine, answers
// STATUS_PENDING and calls the completion routine (on the thread that ends the break) when the
// operation may go on; without one it waits in place and answers STATUS_SUCCESS.
//
// Locks: each Oplock has its own lock, never held while a request completes or a routine of the
// file system runs.
#pragma once

#include <cstdint>

#include "platform/nt/io.h"
#include "platform/ntfs/fsrtl.h"

namespace platform::nt {

constexpr uint32_t FSCTL_REQUEST_OPLOCK_LEVEL_1 = 0x90000;
constexpr uint32_t FSCTL_REQUEST_OPLOCK_LEVEL_2 = 0x90004;
constexpr uint32_t FSCTL_REQUEST_BATCH_OPLOCK = 0x90008;
constexpr uint32_t FSCTL_OPLOCK_BREAK_ACKNOWLEDGE = 0x9000C;
constexpr uint32_t FSCTL_OPBATCH_ACK_CLOSE_PENDING = 0x90010;
constexpr uint32_t FSCTL_OPLOCK_BREAK_NOTIFY = 0x90014;
constexpr uint32_t FSCTL_OPLOCK_BREAK_ACK_NO_2 = 0x90050;
constexpr uint32_t FSCTL_REQUEST_FILTER_OPLOCK = 0x9005C;

// The information of a completed oplock request.
constexpr uint64_t FILE_OPLOCK_BROKEN_TO_LEVEL_2 = 7;
constexpr uint64_t FILE_OPLOCK_BROKEN_TO_NONE = 8;

// A create option: answer at once when an oplock must break.
constexpr uint32_t FILE_COMPLETE_IF_OPLOCKED = 0x00000100;

constexpr NTSTATUS STATUS_OPLOCK_BREAK_IN_PROGRESS = 0x108;
constexpr NTSTATUS STATUS_OPLOCK_NOT_GRANTED = Status(0xC00000E2);
constexpr NTSTATUS STATUS_INVALID_OPLOCK_PROTOCOL = Status(0xC00000E3);

struct Oplock;

using OplockWaitCompleteRoutine = void (*)(void* context, Irp* irp);
using OplockPrepostRoutine = void (*)(void* context, Irp* irp);

void FsRtlInitializeOplock(Oplock** oplock);
// Completes the pending oplock requests (broken to none) and lets waiting operations go.
void FsRtlUninitializeOplock(Oplock** oplock);
// Grants, refuses (STATUS_OPLOCK_NOT_GRANTED) or acknowledges. A granted request stays pending
// (STATUS_PENDING) until its oplock breaks; every other request is completed here.
NTSTATUS FsRtlOplockFsctrl(Oplock** oplock, Irp* irp, uint32_t open_count);
// Looks at an operation on the file (the request's current stack location) and breaks what it
// must; see the file comment.
NTSTATUS FsRtlCheckOplock(Oplock** oplock, Irp* irp, void* context,
                          OplockWaitCompleteRoutine completion, OplockPrepostRoutine prepost);
// False while level 2 oplocks are held or a break is in progress: the file system must then see
// every read and write.
bool FsRtlOplockIsFastIoPossible(Oplock** oplock);
bool FsRtlCurrentBatchOplock(Oplock** oplock);
// Whether any oplock is granted on the file.
bool FsRtlOplockIsHeld(Oplock** oplock);

}  // namespace platform::nt
