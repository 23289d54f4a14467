// Test support: a volume of the append-only formatter as a mount makes it (the volume object,
// its name tree and its file operations) over a block target the test keeps, and a fresh
// recognition of what such a target holds.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "udf/append/block.h"
#include "udf/append/files.h"
#include "udf/append/layout.h"
#include "udf/append/loader.h"
#include "udf/append/recognize.h"

namespace udf::append::testing {

struct Mounted {
  FormatterVolume volume;
  VolumeNamespaceOwner owner{&volume};
  PagedRecordStore store{};
  std::unique_ptr<UdfNamespace> ns;
  std::unique_ptr<AppendFiles> files;
  std::vector<uint32_t> notes;  // the user notifications sent, in order

  Mounted() { RecordStoreInit(&store); }
  ~Mounted() {
    files.reset();
    ns.reset();
    RecordStoreDestroy(&store);
  }
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;

  // The name tree over the volume's root (with NODE_UNLOADED the whole tree is loaded from the
  // medium) and the file operations on it.
  void Attach(NodeState root_state) {
    ns = std::make_unique<UdfNamespace>(&owner, &store);
    owner.Attach(ns.get());
    ASSERT_EQ(ns->NamespaceClear(volume.block_size), 1);
    ASSERT_EQ(ns->NamespaceCreateRoot(volume.label.c_str(), root_state, volume.root_icb, 1000), 1);
    if (root_state == NODE_UNLOADED) {
      ASSERT_EQ(ns->NamespaceLoadTree(0), 1);
    }
    files = std::make_unique<AppendFiles>(&volume, ns.get());
    volume.notify = [this](uint32_t n) { notes.push_back(n); };
  }

  // A new volume formatted on `target` (written a block at a time, as on a drive with
  // one-block packets), its name tree in memory.
  static std::unique_ptr<Mounted> Format(MemoryBlockTarget* target, const std::u16string& label,
                                         bool bridge_on_close = false) {
    auto m = std::make_unique<Mounted>();
    m->volume.device = target;
    m->volume.space.media_flags = kMediaAllocatable | kMediaWritable;
    m->volume.space.blocks_per_packet = 1;
    m->volume.space.bridge_on_close = bridge_on_close;
    EXPECT_TRUE(FormatVolume(&m->volume, label));
    m->Attach(NODE_LOADED);
    return m;
  }

  // What `target` holds, recognised afresh as a writable medium whose last session starts at
  // `session_start`, with its whole tree loaded.
  static std::unique_ptr<Mounted> Recognize(MemoryBlockTarget* target, uint32_t session_start = 0) {
    auto m = std::make_unique<Mounted>();
    m->volume.device = target;
    m->volume.space.media_flags = kMediaAllocatable | kMediaWritable;
    m->volume.space.capacity = target->Capacity();
    m->volume.session_start = session_start;
    m->volume.recorded_end = m->volume.first_recorded_end = target->RecordedEnd();
    m->volume.space.next_writable = target->RecordedEnd();
    bool found = false;
    EXPECT_TRUE(RecognizeVolume(&m->volume, &found, false, RecognitionSettings{}));
    EXPECT_TRUE(found);
    m->Attach(NODE_UNLOADED);
    return m;
  }
};

}  // namespace udf::append::testing
