// Everything the runtime offers, for components that use much of it.
#pragma once

#include "runtime/file.h"
#include "runtime/heap.h"
#include "runtime/names.h"
#include "runtime/notify.h"
#include "runtime/profile.h"
#include "runtime/sem.h"
#include "runtime/strings.h"
#include "runtime/table.h"
#include "runtime/thread.h"
#include "runtime/timeconv.h"
#include "runtime/trace.h"
#include "runtime/vxd.h"
