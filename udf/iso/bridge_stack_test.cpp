// The ISO 9660 bridge through the whole stack: an emulated CD-R recorder, the device driver, the
// device driver manager, the optical and block I/O layers, the host's drive record and the
// append-only formatter's slots. A blank disc is formatted, a tree of directories and files is
// written through the slots, and the unmount closes the session with the bridge. Independent
// tools then read the image the recorder keeps: isoinfo and xorriso at the bridge's session start
// list the same tree and give back every file byte for byte, and udfinfo reads the UDF volume
// that ends the bridge's session.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "host/drive.h"
#include "host/host_state.h"
#include "host/status_bits.h"
#include "io/block_io.h"
#include "io/buffer_pool.h"
#include "io/optical_attach.h"
#include "io/stack_test_support.h"
#include "platform/core/bytes.h"
#include "platform/storage/medium.h"
#include "platform/storage/optical_drive.h"
#include "udf/append/bridge.h"
#include "udf/append/mount.h"
#include "udf/append/session.h"
#include "udf/append/vat.h"
#include "udf/iso/iso_bridge.h"
#include "udf/iso/tool_test_support.h"

namespace udf::iso {
namespace {

using testing::HaveTool;
using testing::Pattern;
using testing::RunTool;

namespace fs = std::filesystem;
namespace opf = host::control::opf;
using PathList = std::vector<const char16_t*>;

constexpr uint32_t kBlock = 2048;
constexpr uint32_t kDiscBlocks = 60000;

std::vector<uint8_t> ReadWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

// One file of the tree: where the UDF view holds it and, when the bridge keeps its name, its ISO
// path.
struct Written {
  PathList path;
  std::string iso_path;  // empty when the bridge makes up the name
  std::vector<uint8_t> bytes;
};

class BridgeStack : public io::testing::StackTest,
                    public ::testing::WithParamInterface<uint32_t> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(io::testing::StackTest::SetUp());
    dir_ = io::testing::ScratchDir("iso-bridge-stack-" + std::to_string(GetParam()));
    image_ = (dir_ / "bs2048-udf0150-vat-cdr-bridge.img").string();
    ASSERT_NE(append::FormatterStartup(), 0);
  }
  void TearDown() override {
    io::testing::StackTest::TearDown();
    fs::remove_all(dir_);
  }

  void StartStack() { io::testing::StackTest::StartStack(Drive("cdr", image_, kDiscBlocks)); }
  void UnmountVolume() override {
    if (append::VolumeOf(drive_)) drive_->Unmount(drive_, 0);
  }

  // The layers in the order of the mount loop: the optical layer identifies the medium, the
  // block layer binds, then the append-only formatter mounts (or formats).
  int32_t MountUdf(uint32_t flags, const char16_t* label = u"") {
    uint32_t f = 0;
    io::OpticalIoFormatterRecord()->mount(drive_, "none", u"", &f, 0, nullptr);
    io::BlockIoFormatterRecord()->configure_drive(drive_);
    io::BlockIoFormatterRecord()->mount(drive_, nullptr, u"", &f, 0, nullptr);
    return append::Mount(drive_, nullptr, label, &flags, 0, nullptr);
  }

  void Dir(PathList path) { ASSERT_TRUE(drive_->CreateDir(drive_, P(path).data(), 0)); }
  host::FileId Create(PathList path) {
    host::FileId id = drive_->Create(drive_, P(path).data(), 0);
    EXPECT_NE(id, 0u);
    return id;
  }
  void AddFile(PathList path, std::string iso_dir, std::string iso_name, size_t size,
               uint32_t seed) {
    host::FileId id = Create(path);
    std::vector<uint8_t> bytes = Pattern(size, seed);
    ASSERT_TRUE(WriteAll(id, bytes));
    drive_->Close(drive_, id, nullptr);
    std::string iso_path = iso_name.empty() ? "" : iso_dir + "/" + iso_name;
    written_.push_back({path, iso_path, std::move(bytes)});
  }
  // Every kind of file the ISO view describes: empty, one block, many blocks, in several
  // extents, sized but never written, with names that do not fit and names that collide.
  void WriteTree() {
    Dir({u"Docs"});
    Dir({u"Docs", u"Nested"});
    Dir({u"Docs", u"Nested", u"Deeper"});
    Dir({u"A directory name longer than thirty bytes"});
    AddFile({u"empty.txt"}, "", "empty.txt", 0, 1);
    AddFile({u"one_block.bin"}, "", "one_block.bin", kBlock, 2);
    AddFile({u"Docs", u"many_blocks.dat"}, "/Docs", "many_blocks.dat", 37 * kBlock + 123, 3);
    AddFile({u"Docs", u"Nested", u"A file name well beyond thirty bytes.txt"}, "/Docs/Nested", "",
            4000, 4);
    AddFile({u"Docs", u"Nested", u"Deeper", u"x"}, "/Docs/Nested/Deeper", "x", 1, 5);
    AddFile({u"A directory name longer than thirty bytes", u"inside.bin"}, "", "", 3 * kBlock, 6);
    // Characters without an 8-bit form give both names the same ISO name.
    AddFile({u"r\u4e00.txt"}, "", "", 700, 7);
    AddFile({u"r\u4e01.txt"}, "", "", 900, 8);
    // Two files written a block at a time in turn: each is held in several extents.
    host::FileId a = Create({u"Docs", u"interleaved_a.bin"});
    host::FileId b = Create({u"Docs", u"interleaved_b.bin"});
    std::vector<uint8_t> da = Pattern(5 * kBlock + 17, 9), db = Pattern(4 * kBlock, 10);
    for (uint32_t i = 0; i < 5; ++i) {
      uint32_t length = i == 4 ? static_cast<uint32_t>(da.size() - 4 * kBlock) : kBlock;
      ASSERT_TRUE(drive_->Write(drive_, a, uint64_t{i} * kBlock, da.data() + i * kBlock, length));
      ASSERT_TRUE(drive_->Flush(drive_));
      if (i < 4) {
        ASSERT_TRUE(drive_->Write(drive_, b, uint64_t{i} * kBlock, db.data() + i * kBlock, kBlock));
        ASSERT_TRUE(drive_->Flush(drive_));
      }
    }
    drive_->Close(drive_, a, nullptr);
    drive_->Close(drive_, b, nullptr);
    written_.push_back({{u"Docs", u"interleaved_a.bin"}, "/Docs/interleaved_a.bin", da});
    written_.push_back({{u"Docs", u"interleaved_b.bin"}, "/Docs/interleaved_b.bin", db});
    // Sized but never written: zeros in both views.
    host::FileId p = Create({u"presized.bin"});
    ASSERT_TRUE(drive_->SetSize(drive_, p, 3 * kBlock + 100));
    drive_->Close(drive_, p, nullptr);
    written_.push_back(
        {{u"presized.bin"}, "/presized.bin", std::vector<uint8_t>(3 * kBlock + 100)});
  }

  // A new start of the whole stack mounts the volume the bridge's session ends with, and every
  // file reads back as written.
  void CheckRemount() {
    StartStack();
    ASSERT_EQ(MountUdf(0), host::MOUNT_DONE);
    for (const auto& w : written_) {
      host::FileId id = drive_->Open(drive_, P(w.path).data());
      ASSERT_NE(id, 0u);
      std::vector<uint8_t> bytes(drive_->GetSize(drive_, id));
      EXPECT_TRUE(bytes.empty() ||
                  drive_->Read(drive_, id, 0, bytes.data(), static_cast<uint32_t>(bytes.size())));
      drive_->Close(drive_, id, nullptr);
      EXPECT_TRUE(bytes == w.bytes);
    }
    StopStack();
  }

  // The first block of the disc's second session, where the bridge starts.
  uint32_t BridgeSessionStart() {
    const platform::storage::Profile* cdr = platform::storage::FindProfile("cdr");
    std::string error;
    auto medium = platform::storage::Medium::Open(image_, *cdr, 0, &error);
    EXPECT_TRUE(medium) << error;
    if (!medium) return 0;
    for (const platform::storage::Track& t : medium->tracks) {
      if (t.session == 2) return t.start;
    }
    return 0;
  }

  // Unmounts with `close_flags`, the bridge writer noting the close's progress as the bridge
  // leaves it (and arming the recorder's write fault at the bridge's first anchor when a test
  // asks for it).
  void CloseWithProgress(uint32_t close_flags) {
    append::SetBridgeWriter([](append::FormatterVolume* v, append::AppendFiles* files,
                               UdfNamespace* ns) {
      if (FailingAnchor()) {
        FailingAnchor()->faults().FailWriteAt(v->session_start + kBridgeFirstAnchor, true);
      }
      bool ok = append::WriteBridgeSession(v, files, ns);
      Progress() = {v->progress_mode, v->progress_done, v->progress_total};
      return ok;
    });
    drive_->Unmount(drive_, close_flags);
    append::SetBridgeWriter(&append::WriteBridgeSession);
    ASSERT_EQ(append::VolumeOf(drive_), nullptr);
  }
  static platform::storage::OpticalDrive*& FailingAnchor() {
    static platform::storage::OpticalDrive* drive = nullptr;
    return drive;
  }
  static std::vector<std::pair<uint32_t, uint32_t>> Notices() {
    std::vector<std::pair<uint32_t, uint32_t>> notices;
    for (const auto& n : Notifications()) {
      if (n.first != host::WAITFORUNMOUNT) notices.push_back(n);
    }
    return notices;
  }

  std::vector<uint8_t> ImageBlock(uint32_t block) {
    std::vector<uint8_t> bytes(kBlock);
    std::ifstream in(image_, std::ios::binary);
    in.seekg(std::streamoff{block} * kBlock);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), kBlock)) bytes.clear();
    return bytes;
  }
  // The anchors the bridge leaves room for stand at +256 and +512, each naming its own block.
  void CheckAnchorsAt(uint32_t start) {
    for (uint32_t offset : {kBridgeFirstAnchor, kBridgeSecondAnchor}) {
      std::vector<uint8_t> anchor = ImageBlock(start + offset);
      ASSERT_EQ(anchor.size(), kBlock) << offset;
      EXPECT_EQ(platform::Get16(anchor.data(), 0), 2u) << offset;
      EXPECT_EQ(platform::Get32(anchor.data(), 12), start + offset) << offset;
    }
  }

  // The ISO view at the bridge's session start: every record of the root directory carries the
  // zone the volume descriptor states; isoinfo and xorriso list the same tree and give back
  // every file byte for byte.
  void CheckIsoView(uint32_t start) {
    std::vector<uint8_t> pvd = ImageBlock(start + 16);
    ASSERT_EQ(pvd.size(), kBlock);
    ASSERT_EQ(std::memcmp(pvd.data(), "\x01" "CD001", 6), 0);
    const int8_t zone = static_cast<int8_t>(pvd[813 + 16]);
    std::vector<uint8_t> records = ImageBlock(platform::Get32(pvd.data(), 156 + 2));
    ASSERT_EQ(records.size(), kBlock);
    int seen = 0;
    for (uint32_t at = 0; at < kBlock && records[at] != 0; at += records[at], ++seen) {
      EXPECT_EQ(static_cast<int8_t>(records[at + 18 + 6]), zone) << "record at " << at;
    }
    EXPECT_GT(seen, 4);
    if (!HaveTool("isoinfo") || !HaveTool("xorriso")) return;
    const std::string at = " -T " + std::to_string(start);
    const std::string listing = RunTool("isoinfo -i " + image_ + at + " -f 2>&1");
    EXPECT_NE(RunTool("isoinfo -d -i " + image_ + at).find("Volume id: Bridge Stack"),
              std::string::npos);
    const std::string load = "xorriso -indev " + image_ + " -load sbsector " +
                             std::to_string(start);
    const fs::path out = dir_ / "extracted";
    RunTool(load + " -osirrox on -extract / " + out.string() + " >/dev/null 2>&1");
    // The same tree in both tools: every path isoinfo lists, without its version, is one that
    // xorriso extracted, and as many.
    std::set<std::string> iso_paths, xorriso_paths;
    for (size_t b = 0, e; (e = listing.find('\n', b)) != std::string::npos; b = e + 1) {
      std::string line = listing.substr(b, e - b);
      if (line.empty() || line[0] != '/') continue;
      if (size_t v = line.rfind(";1"); v != std::string::npos && v + 2 == line.size())
        line.resize(v);
      iso_paths.insert(line);
    }
    if (fs::exists(out)) {
      for (const auto& e : fs::recursive_directory_iterator(out))
        xorriso_paths.insert("/" + fs::relative(e.path(), out).generic_string());
    }
    EXPECT_EQ(iso_paths, xorriso_paths) << listing;
    for (const char* dir : {"/Docs", "/Docs/Nested", "/Docs/Nested/Deeper"})
      EXPECT_TRUE(fs::is_directory(out.string() + dir)) << dir << "\n" << listing;
    // Every file byte for byte through both tools, at its path where the name is kept; the
    // files of made-up names are among the rest.
    std::multiset<std::vector<uint8_t>> wanted, by_isoinfo, by_xorriso;
    for (const Written& w : written_) {
      wanted.insert(w.bytes);
      if (w.iso_path.empty()) continue;
      SCOPED_TRACE(w.iso_path);
      EXPECT_TRUE(iso_paths.count(w.iso_path)) << listing;
      EXPECT_TRUE(ReadWhole(out.string() + w.iso_path) == w.bytes) << "xorriso differs";
    }
    for (const std::string& path : iso_paths) {
      if (!fs::is_regular_file(out.string() + path)) continue;
      std::string data = RunTool("isoinfo -i " + image_ + at + " -x '" + path + ";1'");
      by_isoinfo.emplace(data.begin(), data.end());
      by_xorriso.insert(ReadWhole(out.string() + path));
    }
    EXPECT_TRUE(by_isoinfo == wanted) << by_isoinfo.size() << " files of " << wanted.size();
    EXPECT_TRUE(by_xorriso == wanted) << by_xorriso.size() << " files of " << wanted.size();
  }

  // udfinfo reads the UDF volume of the bridge's session and finds its VAT.
  void CheckUdfView(uint32_t start) {
    if (!HaveTool("udfinfo")) return;
    std::string udf = RunTool("udfinfo --startblock=" + std::to_string(start) + " " + image_ +
                              " 2>&1");
    EXPECT_NE(udf.find("label=Bridge Stack"), std::string::npos) << udf;
    EXPECT_EQ(udf.find("Virtual Allocation Table not found"), std::string::npos) << udf;
    EXPECT_NE(udf.find("vatblock="), std::string::npos) << udf;
  }

  // Progress mode, done and total units of the last close's bridge.
  static std::tuple<uint32_t, uint32_t, uint32_t>& Progress() {
    static std::tuple<uint32_t, uint32_t, uint32_t> seen;
    return seen;
  }

  fs::path dir_;
  std::string image_;
  std::vector<Written> written_;
};

// The recorder writes a CD-R at its next writable address without a packet grid, so the mount
// chooses the bridge; the close writes the bridge's pieces, gaps and anchors as one stream (a
// stream's end leaves link blocks), so the anchors stand at their fixed blocks from the session
// start. Both tools read the ISO view at the bridge's session start and udfinfo the UDF volume
// that ends the session.
TEST_P(BridgeStack, CloseWithBridgeGivesBothViews) {
  StartStack();
  ASSERT_EQ(MountUdf(opf::OPF_FORMAT, u"Bridge Stack"), host::MOUNT_DONE);
  append::FormatterVolume& volume = append::VolumeOf(drive_)->volume;
  EXPECT_EQ(volume.space.blocks_per_packet, 1u);
  ASSERT_TRUE(volume.space.bridge_on_close);
  WriteTree();
  CloseWithProgress(GetParam());
  EXPECT_TRUE(Notices().empty());
  const auto [mode, done, total] = Progress();
  EXPECT_EQ(mode, append::kProgressClose);
  EXPECT_GE(done, 513u);  // the bridge reaches its second anchor
  EXPECT_LE(done + append::kReserveSessionCloseBlocks, total);
  StopStack();
  const uint32_t start = BridgeSessionStart();
  ASSERT_NE(start, 0u);
  CheckAnchorsAt(start);
  CheckIsoView(start);
  CheckUdfView(start);
  CheckRemount();
}

// A bridge whose anchor at +256 cannot be written (the recorder fails the write there) reports
// the failure and still ends the new session with the anchor run and the VAT, so the medium's
// last session holds the volume.
TEST_P(BridgeStack, BridgeThatCannotPlaceItsAnchorsStillEndsTheSession) {
  StartStack();
  ASSERT_EQ(MountUdf(opf::OPF_FORMAT, u"Bridge Stack"), host::MOUNT_DONE);
  ASSERT_TRUE(append::VolumeOf(drive_)->volume.space.bridge_on_close);
  WriteTree();
  // The bridge's session start is known once the session before it is closed.
  FailingAnchor() = dynamic_cast<platform::storage::OpticalDrive*>(opened_.target.get());
  ASSERT_NE(FailingAnchor(), nullptr);
  CloseWithProgress(GetParam());
  FailingAnchor() = nullptr;
  // Every packet the failure takes with it is reported.
  std::vector<std::pair<uint32_t, uint32_t>> notices = Notices();
  ASSERT_FALSE(notices.empty());
  for (const auto& n : notices) EXPECT_EQ(n.first, uint32_t{host::control::WRITEFAILURE});
  // A close counts in its own units; the walk adds to both counts, the written blocks to the
  // done count, which stays short of the share kept for the drive's close.
  const auto [mode, done, total] = Progress();
  EXPECT_EQ(mode, append::kProgressClose);
  EXPECT_GT(total, append::kProgressCloseUnits);
  EXPECT_GE(done, 240u);
  EXPECT_LE(done + append::kReserveSessionCloseBlocks, total);
  StopStack();
  const uint32_t start = BridgeSessionStart();
  ASSERT_NE(start, 0u);
  CheckUdfView(start);
}

INSTANTIATE_TEST_SUITE_P(Unmount, BridgeStack,
                         ::testing::Values(uint32_t{opf::OPF_CLOSESESSION},
                                           uint32_t{opf::OPF_FINALIZE}));

}  // namespace
}  // namespace udf::iso
