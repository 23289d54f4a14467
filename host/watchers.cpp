// The signals of the status watchers. The watcher records, their registration, waiting and
// firing are added with the control protocol; until then no watcher is ever stored and the
// signals have nothing to fire.
#include "host/watchers.h"

namespace host {

void SignalStatusWatchers(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void SignalOpWatchers() {}
void SignalNotificationWatchers() {}
void FreeAllWatchers() {}

}  // namespace host
