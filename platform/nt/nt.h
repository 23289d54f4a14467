// The NT kernel stand-in: what it provides to the drivers of the system. Include this header
// (or the one header of the facility) from driver code.
//
//   status.h    NTSTATUS values; kernel faults are recorded (ReportKernelFault / KernelFaults)
//               where the real kernel would stop the machine.
//   ob.h        Reference-counted kernel objects; the kernel handle table (ZwClose,
//               ObReferenceObjectByHandle).
//   ke.h        KEvent, KSemaphore, KMutex, FastMutex, KSpinLock; KeWaitForSingleObject and
//               KeWaitForMultipleObjects with time-outs on the current clock (a VirtualClock
//               in tests); KeDelayExecutionThread; KeQuerySystemTime.
//   timer.h     KTimer (waitable, expires on the current clock) and KDpc (deferred calls run in
//               order on the kernel's DPC thread).
//   ex.h        Executive resources (shared/exclusive, recursive, with or without waiting);
//               critical regions (no effect).
//   pool.h      ExAllocatePoolWithTag / ExFreePoolWithTag with per-block tags; PoolLeakChecker
//               lists what a driver left allocated; SetPoolFailureInjector fails chosen
//               allocations.
//   mm.h        Contiguous memory and MDL mappings (one address space: a mapping answers the
//               address the memory has).
//   section.h   Sections: the pages of a file's data shared by the Cache Manager and mapped
//               views, section objects and views, and the truncate and image-flush checks file
//               systems make.
//   io.h        Driver and device objects; names and symbolic links ("\??\X" is what user
//               mode opens as "\\.\X"; "\DosDevices\X" is the same name); device stacks
//               (IoAttachDeviceToDeviceStack); IRPs with stack locations; IoCallDriver,
//               IoCompleteRequest, completion routines, pending requests; buffered, direct and
//               neither device-control requests (IoBuildDeviceIoControlRequest); read/write
//               requests (IoBuildSynchronousFsdRequest); file objects (IoCreateFile,
//               IoCloseFile, IoGetDeviceObjectPointer); shutdown notification.
//   ps.h        System threads (PsCreateSystemThread; the thread object is waitable); work
//               items (IoAllocateWorkItem / IoQueueWorkItem, ExQueueWorkItem) on the kernel's
//               worker threads.
//   registry.h  Keys and values (REG_SZ, REG_DWORD, REG_BINARY and any other type as bytes),
//               enumeration, deletion; kept in a file in the machine's folder, stored on
//               ZwFlushKey and at shutdown.
//   kernel.h    Kernel::Start, LoadDriver (DriverEntry with the driver object and the service
//               key "\Registry\Machine\System\CurrentControlSet\Services\<name>"), UnloadDriver,
//               Shutdown; RtlGetVersion.
//
// Locks, outermost first: the timer lock; the DPC queue's lock; the system thread list; the
// dispatcher lock (innermost: nothing else is taken under it). The namespace, handle table,
// registry and pool locks are each taken alone and never held while a driver is called.
//
// Not modelled: interrupt levels (spin locks are plain locks), paged versus non-paged memory,
// security, request cancellation, volume parameter blocks and mounting, the Cache Manager, the
// file-system run-time library, SCSI request blocks and plug and play. They come with the
// components that need them.
#pragma once

#include "platform/nt/ex.h"
#include "platform/nt/io.h"
#include "platform/nt/ke.h"
#include "platform/nt/kernel.h"
#include "platform/nt/mm.h"
#include "platform/nt/ob.h"
#include "platform/nt/pool.h"
#include "platform/nt/ps.h"
#include "platform/nt/registry.h"
#include "platform/nt/status.h"
#include "platform/nt/timer.h"
