// Session close, disc close and the start of the next session of a mounted write-once volume.
// They run inside Unmount on the drive's worker thread, after the flush and rewind rounds.
#pragma once

#include <cstdint>

#include "udf/append/files.h"
#include "udf/append/volume.h"

namespace udf::append {

// Writes the ISO 9660 bridge into the session that starts at the volume's next writable block
// (WriteBridgeSession unless another writer is set). True when written.
using BridgeWriter = bool (*)(FormatterVolume* volume, AppendFiles* files, UdfNamespace* ns);
void SetBridgeWriter(BridgeWriter writer);
BridgeWriter CurrentBridgeWriter();

// Below this many blocks of room a session close closes the disc: the next session could not
// hold data and still be closed itself.
inline constexpr uint32_t kCloseFinalRoom = 32538;
bool CloseMustBeFinal(const FormatterVolume* volume);

// Closes the session (*final: the disc) at the drive after recording the VAT with the run of
// anchors in front of it, or the bridge session when the volume asks for one and it fits. Fails
// before anything is written when the anchors and the VAT do not fit. *final becomes true where
// the room left could not take a next session.
bool CloseSession(FormatterVolume* volume, AppendFiles* files, UdfNamespace* ns, bool* final);
// The session just closed is followed by a bridge session: the ISO 9660 bridge, the anchors
// and the VAT.
bool CloseWithBridge(FormatterVolume* volume, AppendFiles* files, UdfNamespace* ns);
// Opens the next session after a close that was not final: a recognition sequence, an anchor at
// its 256th block, the anchor run and a VAT, so that the medium stays mountable and appendable.
bool PrepareNextSession(FormatterVolume* volume, AppendFiles* files);

}  // namespace udf::append
