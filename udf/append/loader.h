// Loading nodes of the name tree from the medium: a node's File Entry gives its attributes,
// times, size and unique id and its allocation; a directory's File Identifier Descriptors
// (embedded or in data blocks) become its children, unloaded until they are asked for. The
// node's metadata blocks in the virtual partition (directory data blocks, allocation extent
// descriptors) go into its AED block list for the next write to reuse.
//
// Runs with the namespace lock held (the name tree calls LoadNode under it).
#pragma once

#include "udf/append/volume.h"
#include "udf/common/namespace.h"

namespace udf::append {

bool LoadNodeFromMedium(FormatterVolume* volume, UdfNamespace* ns, NodeId node,
                        const UDF_EXTENT& icb);

// The namespace owner of a mounted volume: loads nodes from its medium and reports errors
// through the host.
class VolumeNamespaceOwner : public NamespaceOwner {
 public:
  explicit VolumeNamespaceOwner(FormatterVolume* volume) : volume_(volume) {}
  void Attach(UdfNamespace* ns) { ns_ = ns; }
  DiagWindow TraceWindow() override { return volume_->trace; }
  bool LoadNode(NodeId node, const UDF_EXTENT& icb) override {
    return ns_ && LoadNodeFromMedium(volume_, ns_, node, icb);
  }

 private:
  FormatterVolume* volume_;
  UdfNamespace* ns_ = nullptr;
};

}  // namespace udf::append
