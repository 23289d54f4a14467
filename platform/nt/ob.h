// Kernel objects: reference counting and the kernel handle table. Drivers, devices, files,
// threads and registry keys are objects; each lives while someone holds a reference. The
// handle table maps the handles that Zw* and Ps* calls return to referenced objects.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/nt/status.h"

namespace platform::nt {

enum class ObjectType { kDriver, kDevice, kFile, kThread, kKey };

// The handle of a kernel object (0 is no handle).
using HANDLE = void*;

class Object {
 public:
  explicit Object(ObjectType type) : type_(type) {}
  virtual ~Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  ObjectType object_type() const { return type_; }

 protected:
  // Runs when the last reference goes; the default deletes the object.
  virtual void LastReferenceGone() { delete this; }
  // Runs when the last handle of the object closes (before the handle's reference drops).
  virtual void LastHandleClosed() {}

 private:
  friend void ObReferenceObject(Object*);
  friend void ObDereferenceObject(Object*);
  friend HANDLE ObInsertHandle(Object*);
  friend NTSTATUS ZwClose(HANDLE);
  ObjectType type_;
  std::atomic<int32_t> references_{1};
  std::atomic<int32_t> handles_{0};
};

void ObReferenceObject(Object* object);
void ObDereferenceObject(Object* object);

// Enters a referenced object into the handle table (the handle takes a reference of its own).
// Returns 0 when the table is full.
HANDLE ObInsertHandle(Object* object);
// Takes a new reference on the object behind `handle`; fails with STATUS_INVALID_HANDLE for an
// unknown handle and STATUS_OBJECT_TYPE_MISMATCH when the object is of another type.
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ObjectType type, Object** object);
// Closes a handle and drops its reference.
NTSTATUS ZwClose(HANDLE handle);
// Number of open kernel handles (a driver that forgets to close handles leaks them).
size_t ObOpenHandleCount();

}  // namespace platform::nt
