// Test support: plain ECMA-167 / OSTA UDF writers for the structures the format lays down, so
// that a format on a medium in memory can be read back by the recognition code and checked by
// udfinfo. They write whole blocks straight to the medium.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "platform/core/bytes.h"
#include "udf/common/descriptors.h"
#include "udf/rewrite/format_test_support.h"

namespace udf::rewrite::testing {

using platform::Put16;
using platform::Put32;
using platform::Put64;

// Builds UDF volume and file structures from the current state of a RewriteVolume and stores them
// on an ImageMedium. Make hands out callbacks bound to this object, and each Write method fills a
// zeroed buffer at fixed descriptor offsets, adds the descriptor tag last and passes the buffer to
// the medium. Nothing is cached, so a structure shows the volume's extents, partitions, free space
// and formatting progress as they stand at the call; the caller must set those first. A false
// result from the medium is passed back to the caller.
class PlainWriters {
 public:
  PlainWriters(RewriteVolume* v, ImageMedium* m) : v_(v), m_(m) {}

  // The lambdas capture this, so this object, the volume and the medium must outlive the returned
  // writers. The block kind given to write_blocks and write_avdp is dropped, and notify_user and
  // flush stay as FormatWriters constructs them.
  FormatWriters Make() {
    FormatWriters w;
    w.volume.write_blocks = [this](uint32_t block, uint32_t count, const uint8_t* data,
                                   uint32_t) { return m_->Write(block, count, data); };
    w.volume.write_vds = [this](const UDF_EXTENT& e, bool fast) { return WriteVds(e, fast); };
    w.volume.write_lvis = [this](const UDF_EXTENT& e, uint32_t type) {
      return WriteLvis(e, type);
    };
    w.volume.write_sbd = [this](const UDF_EXTENT& e) { return WriteSbd(e); };
    w.volume.write_avdp = [this](uint32_t block, uint32_t) { return WriteAvdp(block); };
    w.volume.status1 = [this] { return m_->status1; };
    w.write_fe = [this](NodeId node) { return WriteFe(node); };
    w.volume.write_fsds = [this](const UDF_EXTENT& e) { return WriteFsd(e); };
    return w;
  }

  // Shared by the timestamps in the volume, integrity, file set and file entry descriptors, so
  // repeated runs give the same stamps unless a test changes it.
  uint32_t time = 1700000000;

 private:
  uint32_t B() const { return v_->geometry.block_size; }
  // Descriptor tag version: 3 from UDF 2.00 on, 2 for earlier revisions. The partition's NSR03 or
  // NSR02 identifier in WriteVds switches at the same revision, and the two must agree.
  uint16_t Version() const { return v_->udf_revision >= 0x0200 ? 3 : 2; }
  uint32_t N() const { return v_->geometry.last_block; }
  // True while the background format has not yet reached the tail of the medium. The subtraction
  // is unsigned, so the medium must hold at least kFormatTailBlocks blocks.
  bool Incomplete() const {
    uint32_t f = v_->space.formatted_up_to;
    return f != kFullyFormatted && f < N() - kFormatTailBlocks;
  }

  // Fills a 32-byte entity identifier: a flag byte, 23 bytes of id, then an 8-byte suffix whose
  // layout depends on kind. Kind 0 is the domain form (revision and domain flags), kind 1 the UDF
  // form (revision, then OS class), any other the implementation form (OS class first). The length
  // of id is not checked; 23 characters just fill the field, and a longer one would run into the
  // suffix.
  void Entity(uint8_t* e, const char* id, int kind) {
    std::memset(e, 0, 32);
    std::memcpy(e + 1, id, std::strlen(id));
    if (kind == 0) {
      Put16(e, 24, v_->udf_revision);
      // Bit 0 of the domain flags is the hard write-protect bit, so the logical volume and file
      // set are marked protected until formatting has got far enough.
      e[26] = Incomplete() ? 1 : 0;
    } else if (kind == 1) {
      Put16(e, 24, v_->udf_revision);
      e[26] = 5;
    } else {
      e[24] = 5;
    }
  }
  // The tag goes in last because it carries a checksum over the finished contents; a field changed
  // afterwards would invalidate it. Callers here use volume-wide block numbers for both block and
  // location. Structures inside the partition bypass this method, since their tags hold the
  // partition-relative block while the write needs the physical one.
  bool Put(uint32_t block, std::vector<uint8_t>& d, uint16_t id, uint32_t location,
           uint32_t length) {
    MakeDescriptorTag(d.data(), length, id, Version(), v_->tag_serial, location);
    return m_->Write(block, 1, d.data());
  }
  std::vector<uint8_t> Block() { return std::vector<uint8_t>(B(), 0); }
  static uint32_t PhysicalOf(RewriteVolume* v, const UDF_EXTENT& e) {
    return ExtentToPhysical(&v->space, e);
  }
  std::u16string Label() {
    char16_t name[kMaxNodeName + 1] = {};
    v_->tree->GetNodeNameCopy(v_->tree->NamespaceRoot(), name, kMaxNodeName + 1);
    return name;
  }

  // Lays out one descriptor per block, with b and seq advancing together. The extent needs six
  // blocks, or seven with the progress descriptor. The order of the descriptors fixes their
  // sequence numbers.
  bool WriteVds(const UDF_EXTENT& e, bool fast) {
    uint32_t b = e.block;
    uint32_t seq = 0;
    std::u16string label = Label();
    {  // PVD
      auto d = Block();
      Put32(d.data(), 16, seq++);
      MakeDstringUnicode(d.data() + 24, 32, label.c_str());
      Put16(d.data(), 56, 1);
      Put16(d.data(), 58, 1);
      Put16(d.data(), 60, 2);
      Put16(d.data(), 62, 3);
      Put32(d.data(), 64, 1);
      Put32(d.data(), 68, 1);
      MakeDstringAnsi(d.data() + 72, 128, "0000VANTORIX", 8);
      MakeCharspec(d.data() + 200, 0, "OSTA Compressed Unicode");
      MakeCharspec(d.data() + 264, 0, "OSTA Compressed Unicode");
      Entity(d.data() + 344, "*Vantorix Solutions OUM", 2);
      MakeUdfTimestamp(d.data() + 376, time, 0);
      Entity(d.data() + 388, "*Vantorix Solutions OUM", 2);
      if (!Put(b, d, 1, b, 512)) return false;
      ++b;
    }
    {  // LVD
      auto d = Block();
      Put32(d.data(), 16, seq++);
      MakeCharspec(d.data() + 20, 0, "OSTA Compressed Unicode");
      MakeDstringUnicode(d.data() + 84, 128, label.c_str());
      Put32(d.data(), 212, B());
      Entity(d.data() + 216, "*OSTA UDF Compliant", 0);
      ExtentToLongAd(d.data() + 248, &v_->file_set);
      Entity(d.data() + 272, "*Vantorix Solutions OUM", 2);
      Put32(d.data(), 432, v_->integrity.Length());
      Put32(d.data(), 436, v_->integrity.block);
      // The partition map starts at 440 and its length varies, so the table length at 264 and the
      // tag length are known only after the branch below.
      uint8_t* map = d.data() + 440;
      uint32_t map_length;
      if (v_->space.hardware_defect_mapping) {
        map[0] = 1;
        map[1] = 6;
        Put16(map, 2, 1);
        Put16(map, 4, 0);
        map_length = 6;
      } else {
        map[0] = 2;
        map[1] = 64;
        Entity(map + 4, "*UDF Sparable Partition", 1);
        Put16(map, 36, 1);
        Put16(map, 38, 0);
        Put16(map, 40, 32);
        map[42] = static_cast<uint8_t>(v_->sparing_tables.size());
        uint32_t size = 0;
        for (auto& t : v_->sparing_tables) size = std::max(size, t.extent.Length());
        Put32(map, 44, size);
        // Table locations start at byte 48 of a 64-byte map, which leaves room for four sparing
        // tables.
        for (size_t i = 0; i < v_->sparing_tables.size(); ++i)
          Put32(map, 48 + 4 * i, v_->sparing_tables[i].extent.block);
        map_length = 64;
      }
      Put32(d.data(), 264, map_length);
      Put32(d.data(), 268, 1);
      if (!Put(b, d, 6, b, 440 + map_length)) return false;
      ++b;
    }
    {  // PD
      auto d = Block();
      // Partition 0 must already exist in the volume's space, as the result is used without a null
      // check.
      Partition* p = FindPartition(&v_->space, 0);
      Put32(d.data(), 16, seq++);
      Put16(d.data(), 20, 1);
      Entity(d.data() + 24, v_->udf_revision < 0x0200 ? "+NSR02" : "+NSR03", 1);
      ExtentToShortAd(d.data() + 64, &v_->space_bitmap);
      Put32(d.data(), 184, v_->space.hardware_defect_mapping ? 4 : 3);
      Put32(d.data(), 188, p->start);
      Put32(d.data(), 192, p->length);
      Entity(d.data() + 196, "*Vantorix Solutions OUM", 2);
      if (!Put(b, d, 5, b, 512)) return false;
      ++b;
    }
    {  // USD
      auto d = Block();
      Put32(d.data(), 16, seq++);
      if (!Put(b, d, 7, b, 24)) return false;
      ++b;
    }
    {  // IUVD
      auto d = Block();
      Put32(d.data(), 16, seq++);
      Entity(d.data() + 20, "*UDF LV Info", 1);
      MakeCharspec(d.data() + 52, 0, "OSTA Compressed Unicode");
      MakeDstringUnicode(d.data() + 116, 128, label.c_str());
      Entity(d.data() + 352, "*Vantorix Solutions OUM", 2);
      if (!Put(b, d, 4, b, 512)) return false;
      ++b;
    }
    // With fast set and formatting complete, the descriptor is still written, but its state byte
    // is 0. When present it moves the terminator one block further on.
    if (fast || Incomplete()) {  // the background format's progress
      auto d = Block();
      Put32(d.data(), 16, seq++);
      Entity(d.data() + 20, "*Vantorix Fast Format00", 2);
      d[44] = 5;
      d[45] = 0;
      d[46] = Incomplete() ? 0xC0 : 0;
      Put32(d.data(), 47, v_->space.formatted_up_to);
      if (!Put(b, d, 4, b, 512)) return false;
      ++b;
    }
    auto d = Block();
    if (!Put(b, d, 8, b, 512)) return false;
    ++b;
    // Clears the rest of the extent, as null data means zeros to the medium. For an extent of 16
    // blocks at 32 without the progress descriptor, the terminator is at 37 and blocks 38 to 47
    // are zeroed. Testing b >= end first keeps end - b from wrapping.
    uint32_t end = e.block + BlocksFor(e.Length(), B());
    return b >= end || m_->Write(b, end - b, nullptr);
  }

  bool WriteLvis(const UDF_EXTENT& e, uint32_t type) {
    auto d = Block();
    uint32_t b = e.block;
    MakeUdfTimestamp(d.data() + 16, time, 0);
    Put32(d.data(), 28, type);
    Put64(d.data(), 40, v_->next_unique_id);
    uint32_t np = static_cast<uint32_t>(v_->space.partitions.size());
    Put32(d.data(), 72, np);
    Put32(d.data(), 76, 46);
    // Two parallel tables, free blocks and then sizes, precede the implementation use area. With
    // one partition they sit at 80 and 84, the area starts at 88, and the descriptor is 88 + 46 =
    // 134 bytes long.
    for (uint32_t i = 0; i < np; ++i) {
      Partition* p = v_->space.partitions[i].get();
      Put32(d.data(), 80 + 4 * i, GetFree(&v_->space, p, kKindUnreserved));
      Put32(d.data(), 80 + 4 * np + 4 * i, p->length);
    }
    uint8_t* iu = d.data() + 80 + 8 * np;
    Entity(iu, "*Vantorix Solutions OUM", 2);
    Put32(iu, 32, v_->lvid_files);
    Put32(iu, 36, v_->lvid_dirs);
    // Minimum revision for reading and writing. Without hardware defect mapping the volume uses a
    // sparable partition map, which needs UDF 1.50; otherwise 1.02 is enough.
    uint16_t min = v_->udf_revision >= 0x0200 ? 0x0200
                   : v_->space.hardware_defect_mapping ? 0x0102 : 0x0150;
    Put16(iu, 40, min);
    Put16(iu, 42, min);
    Put16(iu, 44, 0x0200);
    if (!Put(b, d, 9, b, 80 + 8 * np + 46)) return false;
    // A terminator follows at once, so the integrity extent must have at least two blocks.
    auto t = Block();
    if (!Put(b + 1, t, 8, b + 1, 512)) return false;
    uint32_t end = e.block + BlocksFor(e.Length(), B());
    return b + 2 >= end || m_->Write(b + 2, end - b - 2, nullptr);
  }

  bool WriteSbd(const UDF_EXTENT& e) {
    Partition* p = FindPartition(&v_->space, 0);
    uint32_t bytes = (p->length + 7) / 8;
    uint32_t blocks = BlocksFor(24 + bytes, B());
    std::vector<uint8_t> d(static_cast<size_t>(blocks) * B(), 0);
    Put32(d.data(), 16, p->length);
    Put32(d.data(), 20, bytes);
    // Copies 32 bits at a time, low byte first, so block n is bit n % 8 of byte n / 8. The inner
    // bound cuts off the last word: 100 blocks need 13 bytes, and the word at 96 supplies only
    // byte 12.
    for (uint32_t pos = 0; pos < p->length; pos += 32) {
      uint32_t word = BitmapReadWord(p, pos);
      for (uint32_t i = 0; i < 4 && pos / 8 + i < bytes; ++i)
        d[24 + pos / 8 + i] = static_cast<uint8_t>(word >> (8 * i));
    }
    MakeDescriptorTag(d.data(), 24 + bytes, 264, Version(), v_->tag_serial, e.block);
    return m_->Write(PhysicalOf(v_, e), blocks, d.data());
  }

  // Anchors at different blocks differ only in their tag location. Both sequence extents must be
  // set in the volume beforehand.
  bool WriteAvdp(uint32_t block) {
    auto d = Block();
    Put32(d.data(), 16, v_->main_vds.Length());
    Put32(d.data(), 20, v_->main_vds.block);
    Put32(d.data(), 24, v_->reserve_vds.Length());
    Put32(d.data(), 28, v_->reserve_vds.block);
    return Put(block, d, 2, block, 512);
  }

  bool WriteFsd(const UDF_EXTENT& e) {
    auto d = Block();
    std::u16string label = Label();
    MakeUdfTimestamp(d.data() + 16, time, 0);
    Put16(d.data(), 28, 3);
    Put16(d.data(), 30, 3);
    Put32(d.data(), 32, 1);
    Put32(d.data(), 36, 1);
    MakeCharspec(d.data() + 48, 0, "OSTA Compressed Unicode");
    MakeDstringUnicode(d.data() + 112, 128, label.c_str());
    MakeCharspec(d.data() + 240, 0, "OSTA Compressed Unicode");
    MakeDstringAnsi(d.data() + 304, 32, "UDF quillon", 8);
    ExtentToLongAd(d.data() + 400, &v_->root_icb);
    Entity(d.data() + 416, "*OSTA UDF Compliant", 0);
    MakeDescriptorTag(d.data(), 512, 256, Version(), v_->tag_serial, e.block);
    return m_->Write(PhysicalOf(v_, e), 1, d.data());
  }

  // A file identifier at `at` of a directory whose data lies in the entry at `location`.
  size_t Fid(uint8_t* at, uint8_t characteristics, const UDF_EXTENT& icb, const char16_t* name,
             uint32_t location) {
    // The id is 8-bit compressed: a leading 8, then one byte per character, so names need
    // characters below 0x100 and at most 254 of them. The size is rounded up to a multiple of 4:
    // "abc" gives l_fi 4 and 44 bytes, and a null name, used for the parent entry, gives 40.
    uint8_t id[256] = {};
    uint32_t l_fi = 0;
    if (name) {
      id[0] = 8;
      for (l_fi = 1; name[l_fi - 1]; ++l_fi) id[l_fi] = static_cast<uint8_t>(name[l_fi - 1]);
    }
    size_t size = (38 + l_fi + 3) / 4 * 4;
    std::memset(at, 0, size);
    Put16(at, 16, 1);
    at[18] = characteristics;
    at[19] = static_cast<uint8_t>(l_fi);
    ExtentToLongAd(at + 20, &icb);
    std::memcpy(at + 38, id, l_fi);
    MakeDescriptorTag(at, size, 257, Version(), v_->tag_serial, location);
    return size;
  }

  // The entry and its embedded identifiers or extent list must fit in one block, as only one is
  // written and l_ad is not checked. With 2048-byte blocks that leaves 1872 bytes after offset
  // 176, or 234 short extents.
  bool WriteFe(NodeId node) {
    UDF_EXTENT icb;
    uint32_t depth = 0;
    uint8_t kind = 0;
    if (!v_->tree->NodeGetIcb(node, &icb, &depth, &kind)) return false;
    auto d = Block();
    uint8_t* f = d.data();
    Put16(f, 20, 4);
    Put16(f, 24, 1);
    f[27] = kind == kNodeDirectory ? 4 : 5;
    Put32(f, 36, 0xFFFFFFFFu);
    Put32(f, 40, 0xFFFFFFFFu);
    Put32(f, 44, 0x14A5);
    Put16(f, 48, 1);
    MakeUdfTimestamp(f + 72, time, 0);
    MakeUdfTimestamp(f + 84, time, 0);
    MakeUdfTimestamp(f + 96, time, 0);
    Put32(f, 108, 1);
    Entity(f + 128, "*Vantorix Solutions OUM", 2);
    uint32_t l_ad = 0;
    uint64_t length = 0;
    if (kind == kNodeDirectory) {
      Put16(f, 34, 3);  // data embedded in the entry
      // Characteristics 10 mean directory plus parent. The parent is the root whichever directory
      // is written, which suits a tree one level deep.
      l_ad = static_cast<uint32_t>(Fid(f + 176, 10, v_->root_icb, nullptr, icb.block));
      for (uint32_t i = 0; i < v_->tree->NodeChildCount(node); ++i) {
        NodeId child = 0;
        if (!v_->tree->NodeGetChildAt(node, i, &child)) continue;
        UDF_EXTENT child_icb;
        // Overwrites depth and kind with the child's values; this is harmless only because the
        // node's own kind is not read again after the branch was chosen.
        v_->tree->NodeGetIcb(child, &child_icb, &depth, &kind);
        char16_t name[kMaxNodeName + 1] = {};
        v_->tree->GetNodeNameCopy(child, name, kMaxNodeName + 1);
        l_ad += static_cast<uint32_t>(Fid(f + 176 + l_ad, 1, child_icb, name, icb.block));
      }
      length = l_ad;
      Put16(f, 48, 2);
    } else {
      Put16(f, 34, 0 | 0x400);  // short_ads, system
      FileHandle h;
      if (!v_->tree->FileHandleOpen(node, &h)) return false;
      for (uint32_t i = 0; i < v_->tree->FileHandleExtentCount(&h); ++i) {
        UDF_EXTENT e;
        v_->tree->FileHandleGetExtent(&h, i, &e);
        ExtentToShortAd(f + 176 + l_ad, &e);
        l_ad += 8;
        // The file's length is the sum of its extents, so it has no separate byte size.
        length += e.Length();
      }
      v_->tree->FileHandleClose(&h, NODE_LOADED);
    }
    Put64(f, 56, length);
    // Node 0 gets unique ID 0, which UDF keeps for the root directory; 16 lies just above the low
    // IDs UDF reserves.
    Put64(f, 160, node == 0 ? 0 : 16);
    Put32(f, 172, l_ad);
    MakeDescriptorTag(f, 176 + l_ad, 261, Version(), v_->tag_serial, icb.block);
    return m_->Write(PhysicalOf(v_, icb), 1, f);
  }

  RewriteVolume* v_;
  ImageMedium* m_;
};

}  // namespace udf::rewrite::testing
