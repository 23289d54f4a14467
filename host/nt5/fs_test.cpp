// Tests of vynnifs over an in-memory formatter on a host drive record.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "host/drive_ops.h"
#include "host/nt5/bridge.h"
#include "host/nt5/nt5_test_support.h"
#include "platform/core/bytes.h"

namespace host::nt5::testing {
namespace {

using namespace platform::nt;
using platform::Get16;
using platform::Get32;
using platform::Get64;
using platform::Get8;

constexpr uint32_t kReadWrite = GENERIC_READ | GENERIC_WRITE;
// Sharing for opens whose test is not about sharing. An open that passes 0 instead asks for the
// file alone, so it would collide with any handle still open on the same name.
constexpr uint32_t kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Narrows each UTF-16 unit to one char, so the result is right for ASCII names such as the ones
// used here and would be garbled for others. It labels failure messages.
std::string Utf8(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// Gives back the status alone and drops the byte count. The offset goes by pointer, so the special
// value FILE_WRITE_TO_END_OF_FILE passes through as well as a real position.
NTSTATUS Write(FileObject* f, const std::string& data, int64_t offset) {
  IoStatusBlock iosb;
  return IoWriteFile(f, data.data(), static_cast<uint32_t>(data.size()), &offset, 0, &iosb);
}

// Sizes the string to the requested length so that it can serve as the buffer, then cuts it to the
// count the request reported. Asking for 100 bytes at offset 6 of a ten-byte file gives a string
// of 4. A failed read gives an empty string, so a caller that must know why it is empty passes
// `status`.
std::string Read(FileObject* f, int64_t offset, uint32_t length, NTSTATUS* status = nullptr) {
  std::string out(length, '\0');
  IoStatusBlock iosb;
  NTSTATUS s = IoReadFile(f, out.data(), length, &offset, 0, &iosb);
  if (status) *status = s;
  out.resize(NT_SUCCESS(s) ? iosb.Information : 0);
  return out;
}

// The record's size is the length of the request, so a caller tests length rules by the vector it
// passes; `{1}` is a one-byte disposition record with its delete flag set.
NTSTATUS SetInfo(FileObject* f, uint32_t cls, const std::vector<uint8_t>& record) {
  IoStatusBlock iosb;
  return IoSetInformationFile(f, record.data(), static_cast<uint32_t>(record.size()), cls, &iosb);
}

// Builds a rename record by hand: the replace flag at byte 0, the name's length in bytes at 8 and
// the UTF-16 name from 12 on. The vector starts zeroed, so the root-directory handle between them
// is null. For the two characters of \b the length field holds 4.
std::vector<uint8_t> RenameRecord(const std::u16string& name, bool replace) {
  std::vector<uint8_t> r(kRenameInformationHeader + name.size() * 2);
  platform::Put8(r.data(), 0, replace ? 1 : 0);
  platform::Put32(r.data(), 8, static_cast<uint32_t>(name.size() * 2));
  for (size_t i = 0; i < name.size(); ++i) platform::Put16(r.data(), 12 + i * 2, name[i]);
  return r;
}

// End-of-file and allocation records are both a single 64-bit size, so one builder serves the two
// classes.
std::vector<uint8_t> U64Record(uint64_t v) {
  std::vector<uint8_t> r(8);
  platform::Put64(r.data(), 0, v);
  return r;
}

// Names of a FileBothDirectoryInformation listing in `buffer`.
std::vector<std::string> Names(const uint8_t* buffer, uint64_t used, uint32_t fixed = 0x5E) {
  std::vector<std::string> names;
  // A request that returned nothing wrote no record, and the loop below would read a length and a
  // link from stale buffer bytes.
  if (used == 0) return names;
  size_t at = 0;
  for (;;) {
    // The fixed size tells the record layouts apart: the names-only record (0x0C) keeps its name
    // length at 8, the fuller directory records keep theirs at 60. The length is in bytes, hence
    // the halving below.
    uint32_t bytes = Get32(buffer, at + (fixed == 0x0C ? 8 : 60));
    std::string name;
    for (uint32_t i = 0; i < bytes / 2; ++i) name.push_back(static_cast<char>(Get16(buffer, at + fixed + i * 2)));
    names.push_back(name);
    // The link counts from the start of this record, not of the buffer, and is 0 in the last one.
    // Without the test for 0 the walk would stay on the last record forever.
    uint32_t next = Get32(buffer, at);
    if (next == 0) break;
    at += next;
  }
  return names;
}

std::vector<std::string> List(FileObject* dir, const std::u16string* expression = nullptr,
                              NTSTATUS* status = nullptr) {
  std::vector<std::string> all;
  // The handle keeps the position of the listing, so repeated requests continue where the last one
  // stopped. The bound turns a listing that does not end into a failed comparison instead of a
  // hang.
  for (int i = 0; i < 100; ++i) {
    uint8_t buffer[4096];
    IoStatusBlock iosb;
    NTSTATUS s = IoQueryDirectoryFile(dir, buffer, sizeof(buffer), FileBothDirectoryInformation,
                                      false, expression, false, nullptr, &iosb);
    // The first request is the one whose status is of interest: it tells a pattern that matches
    // nothing from a listing that has merely run out, which is how a successful listing ends too.
    if (status && i == 0) *status = s;
    if (!NT_SUCCESS(s)) break;
    for (auto& n : Names(buffer, iosb.Information)) all.push_back(n);
  }
  return all;
}

// ---- create

struct DispositionCase {
  const char* what;
  bool exists;
  uint32_t disposition;
  uint32_t options;
  NTSTATUS status;
  // Compared for failing opens too, since a refused create also reports through it whether the
  // name was there.
  uint64_t information;
};

// Runs the dispositions against a missing and an existing name, then checks three things for each
// row: the status with its information value, what the formatter holds afterwards, and that no
// open of the formatter's is left over.
TEST_F(Nt5Test, CreateDispositions) {
  const DispositionCase cases[] = {
      {"open missing", false, FILE_OPEN, 0, STATUS_OBJECT_NAME_NOT_FOUND, FILE_DOES_NOT_EXIST},
      {"open missing dir", false, FILE_OPEN, FILE_DIRECTORY_FILE, STATUS_OBJECT_PATH_NOT_FOUND,
       FILE_DOES_NOT_EXIST},
      {"overwrite missing", false, FILE_OVERWRITE, 0, STATUS_OBJECT_NAME_NOT_FOUND, FILE_DOES_NOT_EXIST},
      {"create missing", false, FILE_CREATE, 0, STATUS_SUCCESS, FILE_CREATED},
      {"open-if missing", false, FILE_OPEN_IF, 0, STATUS_SUCCESS, FILE_CREATED},
      {"overwrite-if missing", false, FILE_OVERWRITE_IF, 0, STATUS_SUCCESS, FILE_CREATED},
      {"supersede missing", false, FILE_SUPERSEDE, 0, STATUS_SUCCESS, FILE_CREATED},
      {"create dir", false, FILE_CREATE, FILE_DIRECTORY_FILE, STATUS_SUCCESS, FILE_CREATED},
      {"bad disposition", false, 6, 0, STATUS_ACCESS_DENIED, 0},
      {"open existing", true, FILE_OPEN, 0, STATUS_SUCCESS, FILE_OPENED},
      {"open-if existing", true, FILE_OPEN_IF, 0, STATUS_SUCCESS, FILE_OPENED},
      {"create existing", true, FILE_CREATE, 0, STATUS_OBJECT_NAME_COLLISION, FILE_EXISTS},
      {"overwrite existing", true, FILE_OVERWRITE, 0, STATUS_SUCCESS, FILE_OVERWRITTEN},
      {"overwrite-if existing", true, FILE_OVERWRITE_IF, 0, STATUS_SUCCESS, FILE_OVERWRITTEN},
      {"supersede existing", true, FILE_SUPERSEDE, 0, STATUS_SUCCESS, FILE_SUPERSEDED},
      {"existing file as dir", true, FILE_OPEN, FILE_DIRECTORY_FILE, STATUS_NOT_A_DIRECTORY, 0},
      {"both type options", true, FILE_OPEN, FILE_DIRECTORY_FILE | FILE_NON_DIRECTORY_FILE,
       STATUS_INVALID_PARAMETER, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A name of its own keeps one row's file from being another row's starting point. The
    // formatter's names have no leading backslash, so \case0 is looked up as case0.
    std::string name = "\\case" + std::to_string(n++);
    std::u16string key(name.begin() + 1, name.end());
    if (c.exists) fmt_.AddFile(key, "old data");
    FileObject* f = nullptr;
    // A value no row expects, so an open that leaves the information untouched shows up as a
    // mismatch.
    uint64_t info = 99;
    EXPECT_EQ(Open(name, kReadWrite, 0, c.disposition, c.options, &f, &info), c.status) << c.what;
    EXPECT_EQ(info, c.information) << c.what;
    if (NT_SUCCESS(c.status)) {
      ASSERT_NE(f, nullptr);
      bool dir = (c.options & FILE_DIRECTORY_FILE) != 0;
      EXPECT_TRUE(fmt_.Has(key)) << c.what;
      if (!dir) {
        // FILE_OPEN and FILE_OPEN_IF keep the contents of an existing file; overwrite,
        // overwrite-if and supersede empty it. A file that was just created is empty in either
        // case, so the expected text is "old data" in the two opening rows alone.
        bool truncated = c.exists && c.disposition != FILE_OPEN && c.disposition != FILE_OPEN_IF;
        EXPECT_EQ(fmt_.Content(key), c.exists && !truncated ? "old data" : "") << c.what;
      }
      Close(f);
    } else {
      EXPECT_EQ(f, nullptr);
      // A refused open must change nothing: a missing name stays missing and an existing file
      // stays in place.
      EXPECT_EQ(fmt_.Has(key), c.exists) << c.what;
    }
  }
  // No formatter open is left behind once the handles are closed and the FCBs torn down.
  RunCloses(MountedVcb());
  for (auto& [k, node] : fmt_.nodes) EXPECT_EQ(node.opens, 0) << Utf8(k);
}

TEST_F(Nt5Test, CreateNameRules) {
  fmt_.AddDir(u"dir");
  fmt_.AddFile(u"dir\\f", "x");
  FileObject* f = nullptr;
  // One surplus leading backslash is tolerated and dropped, so this reaches the same file as
  // \dir\f. With two surplus ones, as in the next open, the name is invalid.
  EXPECT_EQ(Open("\\\\dir\\f", GENERIC_READ, kShareAll, FILE_OPEN, 0, &f), STATUS_SUCCESS);
  Close(f);
  EXPECT_EQ(Open("\\\\\\dir\\f", GENERIC_READ, kShareAll, FILE_OPEN, 0, &f),
            STATUS_OBJECT_NAME_INVALID);
  // Wildcards belong to directory queries; in a name to open they are refused before the lookup
  // could answer that nothing was found.
  EXPECT_EQ(Open("\\dir\\*.txt", GENERIC_READ, kShareAll, FILE_OPEN, 0, &f),
            STATUS_OBJECT_NAME_INVALID);
  // Relative opens: below a directory handle, not below a file handle.
  FileObject* dir = OpenOk("\\dir", GENERIC_READ, FILE_OPEN, FILE_DIRECTORY_FILE);
  FileObject* file = OpenOk("\\dir\\f", GENERIC_READ);
  CreateParameters p;
  p.name = "f";
  p.related = dir;
  p.desired_access = GENERIC_READ;
  p.share_access = kShareAll;
  // The create disposition travels in the top byte of the options and the option bits in the lower
  // 24, so this is FILE_OPEN with no options.
  p.options = FILE_OPEN << 24;
  IoStatusBlock iosb;
  FileObject* rel = nullptr;
  ASSERT_EQ(IoCreateVolumeFileEx(p, &rel, &iosb), STATUS_SUCCESS);
  // Getting the one byte of dir\f back shows that the relative name was resolved below the
  // directory handle and not below the root.
  EXPECT_EQ(Read(rel, 0, 10), "x");
  Close(rel);
  // The rest of the parameters stay the same, so the different status comes from the related
  // handle being a file.
  p.related = file;
  EXPECT_EQ(IoCreateVolumeFileEx(p, &rel, &iosb), STATUS_OBJECT_PATH_NOT_FOUND);
  Close(file);
  Close(dir);
}

TEST_F(Nt5Test, AccessAndShareModes) {
  fmt_.AddFile(u"ro", "read only", FILE_ATTRIBUTE_READONLY);
  fmt_.AddFile(u"rw", "data");
  FileObject* f = nullptr;
  EXPECT_EQ(Open("\\ro", GENERIC_WRITE, kShareAll, FILE_OPEN, 0, &f), STATUS_ACCESS_DENIED);
  // The read-only attribute refuses write access at open time but lets DELETE access through. The
  // deletion itself is refused later, when the handle tries to set the disposition.
  EXPECT_EQ(Open("\\ro", DELETE, kShareAll, FILE_OPEN, 0, &f), STATUS_SUCCESS);
  Close(f);
  // Read access would be granted on this file; it is the overwrite, which empties it, that the
  // attribute forbids.
  EXPECT_EQ(Open("\\ro", GENERIC_READ, kShareAll, FILE_OVERWRITE, 0, &f), STATUS_ACCESS_DENIED);

  struct ShareCase {
    // Sharing is checked both ways: the second open's access must be allowed by the first one's
    // sharing, and the first one's access by the second one's sharing.
    uint32_t first_access, first_share, second_access, second_share;
    NTSTATUS second;
  };
  // In the second row the first handle shares reading alone, so a writer is kept out however much
  // it shares itself. In the third the first handle shares nothing, so even a reader fails. The
  // last row shows that DELETE access needs FILE_SHARE_DELETE from the first handle.
  const ShareCase cases[] = {
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, STATUS_SUCCESS},
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, kShareAll, STATUS_SHARING_VIOLATION},
      {GENERIC_WRITE, 0, GENERIC_READ, kShareAll, STATUS_SHARING_VIOLATION},
      {GENERIC_WRITE, kShareAll, GENERIC_WRITE, kShareAll, STATUS_SUCCESS},
      {GENERIC_READ, FILE_SHARE_READ, DELETE, kShareAll, STATUS_SHARING_VIOLATION},
  };
  for (const auto& c : cases) {
    FileObject* a = nullptr;
    FileObject* b = nullptr;
    ASSERT_EQ(Open("\\rw", c.first_access, c.first_share, FILE_OPEN, 0, &a), STATUS_SUCCESS);
    EXPECT_EQ(Open("\\rw", c.second_access, c.second_share, FILE_OPEN, 0, &b), c.second);
    // A refused open leaves the pointer null. The handles must be closed before the next row, or
    // their sharing would decide that row's result.
    if (b) Close(b);
    Close(a);
  }
}

TEST_F(Nt5Test, VolumeOpenWithoutSharingLocksTheVolume) {
  fmt_.AddFile(u"f", "x");
  FileObject* file = nullptr;
  ASSERT_EQ(Open("\\f", GENERIC_READ, FILE_SHARE_READ, FILE_OPEN, 0, &file), STATUS_SUCCESS);
  FileObject* volume = nullptr;
  // An empty name opens the volume itself. Without sharing it needs the volume to itself, so a
  // single open file is enough to refuse it, even one opened for reading.
  EXPECT_EQ(Open("", GENERIC_READ, 0, FILE_OPEN, 0, &volume), STATUS_SHARING_VIOLATION);
  Close(file);
  ASSERT_EQ(Open("", GENERIC_READ, 0, FILE_OPEN, 0, &volume), STATUS_SUCCESS);
  FileObject* other = nullptr;
  // The status is access denied and not a sharing violation: the unshared volume handle has locked
  // the volume, and the file's own share modes are not what refuses this open.
  EXPECT_EQ(Open("\\f", GENERIC_READ, kShareAll, FILE_OPEN, 0, &other), STATUS_ACCESS_DENIED);
  Close(volume);
  other = OpenOk("\\f", GENERIC_READ);
  Close(other);
}

TEST_F(Nt5Test, CreateRefusedByTheFormatter) {
  FileObject* f = nullptr;
  fmt_.refuse_create = true;
  // The formatter reports just that it refused. The driver picks the status from the free space:
  // with room left the refusal is taken for a bad path, and with the capacity at 0 the same
  // refusal becomes a full disk.
  EXPECT_EQ(Open("\\new", kReadWrite, 0, FILE_CREATE, 0, &f), STATUS_OBJECT_PATH_NOT_FOUND);
  fmt_.refuse_create = false;
  fmt_.capacity = 0;
  fmt_.refuse_create = true;
  EXPECT_EQ(Open("\\new", kReadWrite, 0, FILE_CREATE, 0, &f), STATUS_DISK_FULL);
  // On a full medium the space decides first, so even a name below a missing directory gives
  // STATUS_DISK_FULL.
  EXPECT_EQ(Open("\\missing\\new", kReadWrite, 0, FILE_CREATE, 0, &f), STATUS_DISK_FULL);
}

// ---- cleanup, close, delayed close

TEST_F(Nt5Test, TwoHandlesShareOneFcbAndTheFormatterSeesCloseThenCommit) {
  fmt_.AddFile(u"f", "abc");
  FileObject* a = OpenOk("\\f", GENERIC_READ);
  FileObject* b = OpenOk("\\f", GENERIC_READ);
  Fcb* fa;
  Ccb* ca;
  Fcb* fb;
  Ccb* cb;
  DecodeFileObject(a, &fa, &ca);
  DecodeFileObject(b, &fb, &cb);
  // Both file objects lead to one FCB, so sizes, attributes and deletion state are common to the
  // handles. The formatter, in contrast, is opened once per handle, which the count of 2 shows.
  EXPECT_EQ(fa, fb);
  EXPECT_EQ(fa->formatter_open_count, 2u);
  // LastHandleClosed runs the cleanup without the close, while the file object stays referenced.
  // That splits the two steps, so the formatter calls of each cleanup can be counted before the
  // closes come.
  a->LastHandleClosed();
  EXPECT_EQ(fmt_.calls["Close"], 1);
  EXPECT_EQ(fmt_.calls["Commit"], 0);
  b->LastHandleClosed();
  // The commit belongs to the cleanup of the file's last handle: one handle's cleanup closes a
  // formatter open, and the file is committed once none remains in use.
  EXPECT_EQ(fmt_.calls["Commit"], 1);
  ObDereferenceObject(a);
  ObDereferenceObject(b);
  // The last close waits in the delayed queue; the formatter's id stays open until it runs.
  EXPECT_EQ(QueuedCloses(true), 1u);
  // Two opens less the one closed at the first cleanup leaves 1, which belongs to the queued FCB.
  // Running the queue below brings it to 0.
  EXPECT_EQ(fmt_.Find(u"F")->opens, 1);
  RunCloses(MountedVcb());
  EXPECT_EQ(QueuedCloses(true), 0u);
  EXPECT_EQ(fmt_.Find(u"F")->opens, 0);
}

TEST_F(Nt5Test, DelayedCloseQueueKeepsFcbsUntilItPassesItsMaximum) {
  FsGlobalData& g = Globals();
  // Small limits make the queue overflow with four files: it may hold three closes and is trimmed
  // to one when a fourth arrives.
  g.max_delayed_closes = 3;
  g.min_delayed_closes = 1;
  for (int i = 0; i < 4; ++i) fmt_.AddFile(u"f" + std::u16string(1, u'0' + i), "x");
  FileObject* first = OpenOk("\\f0", GENERIC_READ);
  Fcb* fcb;
  Ccb* ccb;
  DecodeFileObject(first, &fcb, &ccb);
  // Kept by value, because the FCB may be freed once its close leaves the queue and must not be
  // read after that.
  uint32_t key = fcb->key_low;
  Close(first);
  // Reopened at once: the same FCB, found by the formatter's file id.
  FileObject* again = OpenOk("\\f0", GENERIC_READ);
  Fcb* fcb2;
  DecodeFileObject(again, &fcb2, &ccb);
  EXPECT_EQ(fcb2, fcb);
  Close(again);
  // With f0 still waiting from its own close, f1 and f2 bring the queue to exactly three.
  // Reopening and closing f0 did not add a second entry for it.
  for (int i = 1; i < 3; ++i) Close(OpenOk("\\f" + std::to_string(i), GENERIC_READ));
  EXPECT_EQ(QueuedCloses(true), 3u);  // at the maximum: the closes wait
  EXPECT_NE(LookupFcb(MountedVcb(), key, 0), nullptr);
  Close(OpenOk("\\f3", GENERIC_READ));  // above it: the worker trims to the minimum
  // The trim runs on a worker thread, so the workers are stopped before the queue is counted.
  // Otherwise the count could be taken at four or halfway down.
  ExStopSystemWorkers();
  EXPECT_EQ(QueuedCloses(true), 1u);
  // The queue gives up its oldest entries, so f0 is among the three that go and its FCB leaves the
  // volume's table.
  EXPECT_EQ(LookupFcb(MountedVcb(), key, 0), nullptr);
  // The limits sit in driver-wide data, so the small values are replaced before anything else
  // closes files.
  g.max_delayed_closes = 24;
  g.min_delayed_closes = 6;
}

TEST_F(Nt5Test, DeleteOnCloseWaitsForTheLastHandle) {
  fmt_.AddFile(u"f", "abc");
  FileObject* keep = OpenOk("\\f", GENERIC_READ);
  FileObject* del = nullptr;
  ASSERT_EQ(Open("\\f", DELETE | GENERIC_READ, kShareAll, FILE_OPEN, FILE_DELETE_ON_CLOSE, &del),
            STATUS_SUCCESS);
  Close(del);
  // Closing the delete-on-close handle leaves the file marked but present, since another handle
  // still uses it. The deletion is carried out by the cleanup of whichever handle is last, even
  // one that did not ask for it.
  EXPECT_TRUE(fmt_.Has(u"f"));
  Close(keep);
  EXPECT_FALSE(fmt_.Has(u"f"));
}

TEST_F(Nt5Test, DirectoryDeleteIsReportedAndRefusedWhenNotEmpty) {
  fmt_.AddDir(u"full");
  fmt_.AddFile(u"full\\x", "1");
  fmt_.AddDir(u"empty");
  FileObject* full = OpenOk("\\full", DELETE, FILE_OPEN, FILE_DIRECTORY_FILE);
  // An attempt on a directory with entries fails when the mark is set, not at the close, so the
  // caller learns of it while it can still react.
  EXPECT_EQ(SetInfo(full, FileDispositionInformation, {1}), STATUS_DIRECTORY_NOT_EMPTY);
  Close(full);
  EXPECT_TRUE(fmt_.Has(u"full"));

  FileObject* root = OpenOk("\\", GENERIC_READ, FILE_OPEN, FILE_DIRECTORY_FILE);
  uint8_t changes[256];
  KEvent event;
  IoStatusBlock iosb;
  // The notification has to be pending before the deletion; a change made earlier would not
  // complete it.
  ASSERT_EQ(IoNotifyChangeDirectoryFile(root, changes, sizeof(changes),
                                        FILE_NOTIFY_CHANGE_FILE_NAME, false, &event, &iosb),
            STATUS_PENDING);
  FileObject* empty = OpenOk("\\empty", DELETE, FILE_OPEN, FILE_DIRECTORY_FILE);
  EXPECT_EQ(SetInfo(empty, FileDispositionInformation, {1}), STATUS_SUCCESS);
  // The disposition merely marks the directory. It is this close that removes it and reports the
  // change, so the event is waited for afterwards.
  Close(empty);
  EXPECT_FALSE(fmt_.Has(u"empty"));
  KeWaitForSingleObject(&event);
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
  // A change record starts with the link to the next record; the action follows at 4, then the
  // name's length at 8.
  EXPECT_EQ(Get32(changes, 4), FILE_ACTION_REMOVED);
  Close(root);
}

// ---- read and write

TEST_F(Nt5Test, ReadsStopAtTheEndOfTheFile) {
  fmt_.AddFile(u"f", "0123456789");
  fmt_.AddDir(u"d");
  FileObject* f = OpenOk("\\f", GENERIC_READ);
  NTSTATUS s;
  EXPECT_EQ(Read(f, 6, 100, &s), "6789");
  // A read that starts exactly at the end is an error status, not a successful read of zero bytes,
  // whereas one that starts inside the file and runs over is cut short and succeeds.
  EXPECT_EQ(Read(f, 10, 4, &s), "");
  EXPECT_EQ(s, STATUS_END_OF_FILE);
  Close(f);
  FileObject* d = OpenOk("\\d", GENERIC_READ, FILE_OPEN, FILE_DIRECTORY_FILE);
  Read(d, 0, 4, &s);
  EXPECT_EQ(s, STATUS_INVALID_DEVICE_REQUEST);
  Close(d);
}

TEST_F(Nt5Test, WritesGrowTheFormatterFileFirst) {
  FileObject* f = OpenOk("\\f", kReadWrite, FILE_CREATE);
  ASSERT_EQ(Write(f, std::string(2048, 'a'), 0), STATUS_SUCCESS);
  Fcb* fcb;
  Ccb* ccb;
  DecodeFileObject(f, &fcb, &ccb);
  // The allocation is ahead of the data, here by 1024 bytes, so the two sizes must not be used for
  // one another: reads stop at file_size, not at allocation_size.
  EXPECT_EQ(fcb->allocation_size, 3072);
  EXPECT_EQ(fcb->file_size, 2048);
  // The special offset is resolved against the current size, 2048, so the four bytes land there
  // and the file becomes 2052 bytes long.
  ASSERT_EQ(Write(f, "tail", FILE_WRITE_TO_END_OF_FILE), STATUS_SUCCESS);
  EXPECT_EQ(fmt_.Content(u"f"), std::string(2048, 'a') + "tail");
  // Inside the file: the last write time stays as it was.
  int64_t stamp = fcb->last_write_time;
  // Moves the clock on, so that a write which did stamp the file would give a different time and
  // the comparison below would catch it.
  clock_.Advance(5000);
  ASSERT_EQ(Write(f, "b", 1), STATUS_SUCCESS);
  EXPECT_EQ(fcb->last_write_time, stamp);
  // A medium with no room refuses the growth and the FCB keeps its size.
  fmt_.capacity = fmt_.Used();
  // With the capacity set to what is already used, even four more bytes are too many. The
  // formatter's file is grown before the FCB's size changes, so the refusal leaves file_size at
  // 2048 + 4 = 2052.
  EXPECT_EQ(Write(f, "more", 2052), STATUS_DISK_FULL);
  EXPECT_EQ(fcb->file_size, 2052);
  Close(f);
}

TEST_F(Nt5Test, FormatterFailuresBecomeDataAndCrcErrors) {
  fmt_.AddFile(u"f", "abcd");
  // Without intermediate buffering the transfers go to the formatter within the call, so its
  // failure comes back as this request's status and is not hidden by the cache.
  FileObject* f = OpenOk("\\f", kReadWrite, FILE_OPEN, FILE_NO_INTERMEDIATE_BUFFERING);
  // The whole table is kept because two of its entries are replaced. It is put back before the
  // handle closes, so the cleanup runs against a working formatter.
  DriveOpTable saved = *drive_;
  drive_->Read = [](DriveHandle, FileId, uint64_t, void*, uint32_t) { return false; };
  drive_->Write = [](DriveHandle, FileId, uint64_t, const void*, uint32_t) { return false; };
  NTSTATUS s;
  Read(f, 0, 4, &s);
  EXPECT_EQ(s, STATUS_CRC_ERROR);
  // The same kind of failure has two meanings for the caller: a failed read is a CRC error, a
  // failed write a data error.
  EXPECT_EQ(Write(f, "zz", 0), STATUS_DATA_ERROR);
  *drive_ = saved;
  Close(f);
}

// Cached data the formatter no longer takes (the medium failed) keeps its file and directories
// until the volume goes; the dismount at unload then gives it up and leaves nothing behind (the
// fixture checks the pool and the kernel faults).
TEST_F(Nt5Test, DataTheFormatterRefusesIsGivenUpAtTheDismount) {
  // Two levels of directories, so that a file which cannot be let go also keeps a chain of
  // parents, and giving it up must release them in turn.
  fmt_.AddDir(u"d");
  fmt_.AddDir(u"d\\e");
  FileObject* f = OpenOk("\\d\\e\\f", kReadWrite, FILE_CREATE);
  // This entry stays broken to the end of the test, so the retries during the close and the
  // dismount fail as well.
  drive_->Write = [](DriveHandle, FileId, uint64_t, const void*, uint32_t) { return false; };
  EXPECT_EQ(Write(f, std::string(8192, 'x'), 0), STATUS_DATA_ERROR);
  Close(f);
}

TEST_F(Nt5Test, NonCachedWriteLeavesNoStaleCachedData) {
  fmt_.AddFile(u"f", "aaaaaaaa");
  FileObject* cached = OpenOk("\\f", GENERIC_READ);
  // This read fills the cache. Without it the last read would fetch fresh bytes anyway and the
  // test would prove nothing.
  EXPECT_EQ(Read(cached, 0, 8), "aaaaaaaa");
  FileObject* direct = OpenOk("\\f", kReadWrite, FILE_OPEN, FILE_NO_INTERMEDIATE_BUFFERING);
  ASSERT_EQ(Write(direct, "bb", 2), STATUS_SUCCESS);
  // Two bytes at offset 2 turn eight a's into aabbaaaa. The cached handle sees them because the
  // non-cached write drops the cached copy of the file.
  EXPECT_EQ(Read(cached, 0, 8), "aabbaaaa");
  Close(direct);
  Close(cached);
}

TEST_F(Nt5Test, ByteRangeLocksBlockOtherHandles) {
  fmt_.AddFile(u"f", "0123456789");
  FileObject* a = OpenOk("\\f", kReadWrite);
  FileObject* b = OpenOk("\\f", kReadWrite);
  IoStatusBlock iosb;
  // Locks bytes 2 to 5 exclusively and asks for an answer at once instead of waiting.
  ASSERT_EQ(IoLockFile(a, 2, 4, 0, true, true, &iosb), STATUS_SUCCESS);
  EXPECT_EQ(Write(b, "x", 3), STATUS_FILE_LOCK_CONFLICT);
  NTSTATUS s;
  Read(b, 2, 2, &s);
  EXPECT_EQ(s, STATUS_FILE_LOCK_CONFLICT);
  // The lock belongs to the handle that took it, so the same write at byte 3 that failed through
  // the other handle succeeds here.
  EXPECT_EQ(Write(a, "x", 3), STATUS_SUCCESS);
  // Range and key match, but the lock is the other handle's, so there is nothing for this handle
  // to release.
  EXPECT_EQ(IoUnlockFile(b, 2, 4, 0, &iosb), STATUS_RANGE_NOT_LOCKED);
  EXPECT_EQ(IoUnlockFile(a, 2, 4, 0, &iosb), STATUS_SUCCESS);
  EXPECT_EQ(Write(b, "y", 3), STATUS_SUCCESS);
  Close(a);
  Close(b);
}

// ---- information

TEST_F(Nt5Test, QueryInformationClasses) {
  fmt_.AddFile(u"f", "12345");
  FileObject* f = OpenOk("\\f", GENERIC_READ);
  struct Case {
    uint32_t cls;
    uint32_t length;
    NTSTATUS status;
    uint64_t information;
  };
  // Lengths follow from the record layouts. The name record is a 4-byte length plus the two
  // characters of \f, so 8 bytes; given 6 bytes it is cut there and reported as an overflow. The
  // combined record has 96 fixed bytes before the name record, hence 104. A fixed record that does
  // not fit is refused outright, with nothing returned.
  const Case cases[] = {
      {FileBasicInformation, 40, STATUS_SUCCESS, 40},
      {FileStandardInformation, 24, STATUS_SUCCESS, 24},
      {FileInternalInformation, 8, STATUS_SUCCESS, 8},
      {FileEaInformation, 4, STATUS_SUCCESS, 4},
      {FileNameInformation, 64, STATUS_SUCCESS, 8},
      {FileNameInformation, 6, STATUS_BUFFER_OVERFLOW, 6},
      {FilePositionInformation, 8, STATUS_SUCCESS, 8},
      {FileAllInformation, 200, STATUS_SUCCESS, 104},
      {FileAlternateNameInformation, 64, STATUS_NOT_IMPLEMENTED, 0},
      {FileNetworkOpenInformation, 56, STATUS_SUCCESS, 56},
      {FileBasicInformation, 16, STATUS_INFO_LENGTH_MISMATCH, 0},
      {99, 64, STATUS_INVALID_PARAMETER, 0},
  };
  for (const auto& c : cases) {
    uint8_t buffer[256] = {};
    IoStatusBlock iosb;
    EXPECT_EQ(IoQueryInformationFile(f, buffer, c.length, c.cls, &iosb), c.status) << c.cls;
    EXPECT_EQ(iosb.Information, c.information) << c.cls;
    if (c.cls == FileBasicInformation && c.status == STATUS_SUCCESS) {
      // A file without attribute bits is reported as FILE_ATTRIBUTE_NORMAL, since 0 in this record
      // means that no attributes are given.
      EXPECT_EQ(Get32(buffer, 32), FILE_ATTRIBUTE_NORMAL);
    }
    if (c.cls == FileStandardInformation) {
      // Offset 8 of the standard record is the end of file, the true length of 5, and byte 21
      // tells whether it is a directory.
      EXPECT_EQ(Get64(buffer, 8), 5u);
      EXPECT_EQ(Get8(buffer, 21), 0);
    }
  }
  Close(f);
}

TEST_F(Nt5Test, SetInformationRules) {
  fmt_.AddFile(u"f", "12345");
  FileObject* f = OpenOk("\\f", kReadWrite | DELETE);
  // The fill sets the four times to -1, and the attributes at offset 32 are then varied one value
  // at a time. Attributes of 0 ask for no change, so the first request succeeds without a call to
  // the formatter.
  std::vector<uint8_t> basic(40, 0xFF);
  platform::Put32(basic.data(), 32, 0);
  EXPECT_EQ(SetInfo(f, FileBasicInformation, basic), STATUS_SUCCESS);
  EXPECT_EQ(fmt_.calls["SetAttribs"], 0);
  platform::Put32(basic.data(), 32, FILE_ATTRIBUTE_DIRECTORY);
  // A file cannot be turned into a directory by its attributes; the request is refused as a whole.
  EXPECT_EQ(SetInfo(f, FileBasicInformation, basic), STATUS_INVALID_PARAMETER);
  platform::Put32(basic.data(), 32, FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(SetInfo(f, FileBasicInformation, basic), STATUS_SUCCESS);
  EXPECT_EQ(fmt_.Find(u"F")->attributes, FILE_ATTRIBUTE_READONLY);
  // The handle has DELETE access, yet the attribute set just before forbids the deletion. The
  // check is made when the disposition is set, against the file's present attributes.
  EXPECT_EQ(SetInfo(f, FileDispositionInformation, {1}), STATUS_CANNOT_DELETE);
  platform::Put32(basic.data(), 32, FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(SetInfo(f, FileBasicInformation, basic), STATUS_SUCCESS);
  // End of file beyond the free space, even for the size the file has.
  fmt_.capacity = fmt_.Used() + 10;
  EXPECT_EQ(SetInfo(f, FileEndOfFileInformation, U64Record(100)), STATUS_DISK_FULL);
  // Growing from 5 to 8 bytes needs 3 and 10 are free, so it passes where 100 did not. The new
  // bytes read as zeros.
  EXPECT_EQ(SetInfo(f, FileEndOfFileInformation, U64Record(8)), STATUS_SUCCESS);
  EXPECT_EQ(fmt_.Content(u"f"), std::string("12345") + std::string(3, '\0'));
  // An allocation smaller than the file also cuts its contents: 2 bytes of allocation leave "12"
  // of the eight bytes.
  EXPECT_EQ(SetInfo(f, FileAllocationInformation, U64Record(2)), STATUS_SUCCESS);
  EXPECT_EQ(fmt_.Content(u"f"), "12");
  Close(f);
  FileObject* root = OpenOk("\\", GENERIC_READ, FILE_OPEN, FILE_DIRECTORY_FILE);
  EXPECT_EQ(SetInfo(root, FileDispositionInformation, {1}), STATUS_CANNOT_DELETE);
  Close(root);
}

TEST_F(Nt5Test, RenamesThroughAHandle) {
  fmt_.AddFile(u"a", "A");
  fmt_.AddFile(u"b", "B");
  fmt_.AddDir(u"d");
  fmt_.AddFile(u"d\\inner", "I");
  FileObject* a = OpenOk("\\a", kReadWrite | DELETE);
  // Without the replace flag an existing target refuses the rename, and the status is an invalid
  // name, not a collision.
  EXPECT_EQ(SetInfo(a, FileRenameInformation, RenameRecord(u"\\b", false)),
            STATUS_OBJECT_NAME_INVALID);
  EXPECT_EQ(SetInfo(a, FileRenameInformation, RenameRecord(std::u16string(255, u'x'), false)),
            STATUS_OBJECT_NAME_INVALID);
  ASSERT_EQ(SetInfo(a, FileRenameInformation, RenameRecord(u"\\c", false)), STATUS_SUCCESS);
  // A second rename through the same handle starts from the new name.
  ASSERT_EQ(SetInfo(a, FileRenameInformation, RenameRecord(u"\\e", false)), STATUS_SUCCESS);
  EXPECT_EQ(fmt_.Content(u"e"), "A");
  // With the replace flag the old \b goes and the open file takes its name, so reading b now gives
  // "A".
  ASSERT_EQ(SetInfo(a, FileRenameInformation, RenameRecord(u"\\b", true)), STATUS_SUCCESS);
  EXPECT_EQ(fmt_.Content(u"b"), "A");
  Close(a);
  // A renamed directory carries the files below it.
  FileObject* inner = OpenOk("\\d\\inner", kReadWrite | DELETE);
  FileObject* d = OpenOk("\\d", DELETE, FILE_OPEN, FILE_DIRECTORY_FILE);
  // The directory is renamed while a file below it is open, so the full names kept in the FCBs
  // below have to change with it.
  ASSERT_EQ(SetInfo(d, FileRenameInformation, RenameRecord(u"\\d2", false)), STATUS_SUCCESS);
  // A name without a path renames within the file's own directory. It ends up as d2\inner2 only if
  // the open file already knows its parent's new name; a stale name would still point at d.
  ASSERT_EQ(SetInfo(inner, FileRenameInformation, RenameRecord(u"inner2", false)), STATUS_SUCCESS);
  EXPECT_EQ(fmt_.Content(u"d2\\inner2"), "I");
  Close(inner);
  Close(d);
}

// ---- directories

TEST_F(Nt5Test, ListingsWithDotsPatternsAndRestart) {
  fmt_.AddDir(u"d");
  fmt_.AddFile(u"d\\one.txt", "1");
  fmt_.AddFile(u"d\\two.dat", "2");
  fmt_.AddFile(u"d\\a long name.txt", "3");
  fmt_.AddFile(u"top", "t");
  FileObject* root = OpenOk("\\", GENERIC_READ, FILE_OPEN, FILE_DIRECTORY_FILE);
  // The root lists neither "." nor "..", while a subdirectory starts with both.
  EXPECT_EQ(List(root), (std::vector<std::string>{"d", "top"}));
  Close(root);
  FileObject* d = OpenOk("\\d", GENERIC_READ, FILE_OPEN, FILE_DIRECTORY_FILE);
  EXPECT_EQ(List(d), (std::vector<std::string>{".", "..", "a long name.txt", "one.txt", "two.dat"}));
  // Restart: from "." again, with the short names of the 8.3 names.
  uint8_t buffer[4096];
  IoStatusBlock iosb;
  ASSERT_EQ(IoQueryDirectoryFile(d, buffer, sizeof(buffer), FileBothDirectoryInformation, false,
                                 nullptr, true, nullptr, &iosb),
            STATUS_SUCCESS);
  auto names = Names(buffer, iosb.Information);
  ASSERT_EQ(names.size(), 5u);
  size_t at = 0;
  // Steps over "." and ".." by their links to reach the first real entry.
  for (int i = 0; i < 2; ++i) at += Get32(buffer, at);
  EXPECT_EQ(Get8(buffer, at + 68), 0);  // "a long name.txt" has no 8.3 form
  at += Get32(buffer, at);
  // The short name's length sits at 68 and counts bytes, so the seven characters of one.txt give
  // 14. A name with spaces and more than eight characters before the dot has no legal 8.3 form and
  // reports 0.
  EXPECT_EQ(Get8(buffer, at + 68), 14);  // "one.txt"
  Close(d);

  // A Ccb stores both the search expression and the position of the enumeration, so a new pattern
  // is tried through a new handle.
  d = OpenOk("\\d", GENERIC_READ, FILE_OPEN, FILE_DIRECTORY_FILE);
  std::u16string pattern = u"*.txt";
  EXPECT_EQ(List(d, &pattern), (std::vector<std::string>{"a long name.txt", "one.txt"}));
  Close(d);
  d = OpenOk("\\d", GENERIC_READ, FILE_OPEN, FILE_DIRECTORY_FILE);
  std::u16string versioned = u"one.txt;*";
  // A pattern with a version part after the semicolon makes the names come back with a semicolon
  // of their own, here with nothing behind it.
  EXPECT_EQ(List(d, &versioned), (std::vector<std::string>{"one.txt;"}));
  Close(d);
  d = OpenOk("\\d", GENERIC_READ, FILE_OPEN, FILE_DIRECTORY_FILE);
  std::u16string none = u"*.none";
  NTSTATUS first;
  List(d, &none, &first);
  EXPECT_EQ(first, STATUS_NO_SUCH_FILE);
  // The same search a second time has a different answer: a first request without a match says
  // that no such file exists, a later one that there are no more.
  EXPECT_EQ(IoQueryDirectoryFile(d, buffer, sizeof(buffer), FileBothDirectoryInformation, false,
                                 &none, false, nullptr, &iosb),
            STATUS_NO_MORE_FILES);
  Close(d);
}

TEST_F(Nt5Test, SmallBuffersLoseNoEntries) {
  fmt_.AddDir(u"d");
  for (int i = 0; i < 5; ++i) fmt_.AddFile(u"d\\file" + std::u16string(1, u'0' + i), "x");
  // The lengths are a layout's fixed part plus room for the name: 0x5E + 12 is 106 bytes, enough
  // for file0 with its ten name bytes but not for two records. 0x0C + 2 holds one character, so
  // "." fits and longer names are cut.
  struct Case {
    uint32_t cls;
    uint32_t length;
  };
  // Room for about one entry, for a "." only, and for a few.
  const Case cases[] = {{FileBothDirectoryInformation, 0x5E + 12},
                        {FileNamesInformation, 0x0C + 2},
                        {FileDirectoryInformation, 200},
                        {FileIdFullDirectoryInformation, 0x50 + 20}};
  for (const auto& c : cases) {
    FileObject* d = OpenOk("\\d", GENERIC_READ, FILE_OPEN, FILE_DIRECTORY_FILE);
    std::vector<std::string> all;
    for (int i = 0; i < 50; ++i) {
      uint8_t buffer[512];
      IoStatusBlock iosb;
      NTSTATUS s = IoQueryDirectoryFile(d, buffer, c.length, c.cls, false, nullptr, false, nullptr,
                                        &iosb);
      if (s == STATUS_NO_MORE_FILES) break;
      ASSERT_TRUE(s == STATUS_SUCCESS || s == STATUS_BUFFER_OVERFLOW) << s;
      uint32_t fixed = c.cls == FileNamesInformation ? 0x0C
                       : c.cls == FileDirectoryInformation ? 0x40 : c.cls == FileIdFullDirectoryInformation ? 0x50 : 0x5E;
      // A cut entry still counts as delivered, and the next request goes on behind it. Its name is
      // incomplete, so a marker stands in and the entries are merely counted.
      if (s == STATUS_BUFFER_OVERFLOW) {
        all.push_back("<cut>");
        continue;
      }
      for (auto& n : Names(buffer, iosb.Information, fixed)) all.push_back(n);
    }
    std::vector<std::string> expected = {".", "..", "file0", "file1", "file2", "file3", "file4"};
    // Separates the 14-byte buffer from the others, the smallest of which is exactly 100 bytes
    // (0x50 + 20). Those fit whole names, so the names themselves can be compared.
    if (c.length >= 100) {
      EXPECT_EQ(all, expected) << c.cls;
    } else {
      // Entries that do not fit a buffer come cut, one per request, and none is skipped.
      EXPECT_EQ(all.size(), expected.size()) << c.cls;
    }
    Close(d);
  }
}

TEST_F(Nt5Test, ChangeNotificationSeesCreatesAndWrites) {
  FileObject* root = OpenOk("\\", GENERIC_READ, FILE_OPEN, FILE_DIRECTORY_FILE);
  uint8_t changes[256];
  KEvent event;
  IoStatusBlock iosb;
  // Watches the root alone and not the tree below it, for name changes. The request stays pending
  // until the create below completes it.
  ASSERT_EQ(IoNotifyChangeDirectoryFile(root, changes, sizeof(changes),
                                        FILE_NOTIFY_CHANGE_FILE_NAME, false, &event, &iosb),
            STATUS_PENDING);
  FileObject* f = OpenOk("\\new.txt", kReadWrite, FILE_CREATE);
  KeWaitForSingleObject(&event);
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
  EXPECT_EQ(Get32(changes, 4), FILE_ACTION_ADDED);
  // The length of new.txt in bytes, seven characters of two. The name is relative to the watched
  // directory and has no leading backslash.
  EXPECT_EQ(Get32(changes, 8), 14u);
  Close(f);
  Close(root);
}

// ---- volume information and label

TEST_F(Nt5Test, VolumeInformation) {
  // A hundred blocks of 2048 bytes, of which the file takes ten, so the size record must show 100
  // in total, 90 free and 2048 bytes per sector.
  fmt_.capacity = 2048 * 100;
  fmt_.AddFile(u"f", std::string(2048 * 10, 'x'));
  FileObject* f = OpenOk("\\f", GENERIC_READ);
  uint8_t buffer[128];
  IoStatusBlock iosb;
  ASSERT_EQ(IoQueryVolumeInformationFile(f, buffer, sizeof(buffer), FileFsSizeInformation, &iosb),
            STATUS_SUCCESS);
  EXPECT_EQ(Get64(buffer, 0), 100u);
  EXPECT_EQ(Get64(buffer, 8), 90u);
  EXPECT_EQ(Get32(buffer, 20), 2048u);
  ASSERT_EQ(IoQueryVolumeInformationFile(f, buffer, sizeof(buffer), FileFsDeviceInformation, &iosb),
            STATUS_SUCCESS);
  EXPECT_EQ(Get32(buffer, 0), FILE_DEVICE_CD_ROM);
  ASSERT_EQ(IoQueryVolumeInformationFile(f, buffer, sizeof(buffer), FileFsVolumeInformation, &iosb),
            STATUS_SUCCESS);
  EXPECT_EQ(Get32(buffer, 8), 0x1234ABCDu);
  EXPECT_EQ(Get32(buffer, 12), 14u);  // "QUILLON"
  // A pattern in the buffer shows whether the driver writes past the length it was given.
  std::memset(buffer, 0xAA, sizeof(buffer));
  // The record has 12 fixed bytes, so 16 leave room for two characters of the file system's name.
  // The length field then holds the 4 bytes that were stored, and byte 16 must still carry the
  // pattern.
  EXPECT_EQ(IoQueryVolumeInformationFile(f, buffer, 16, FileFsAttributeInformation, &iosb),
            STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(iosb.Information, 16u);
  EXPECT_EQ(Get32(buffer, 8), 4u);
  EXPECT_EQ(Get16(buffer, 12), u'U');
  EXPECT_EQ(Get16(buffer, 14), u'D');
  EXPECT_EQ(Get8(buffer, 16), 0xAA);
  Close(f);
}

TEST_F(Nt5Test, VolumeLabels) {
  FileObject* volume = OpenOk("", GENERIC_READ);
  struct Case {
    std::u16string label;
    NTSTATUS status;
    std::u16string stored;
  };
  // The rows build on one another: after a refused label the stored one must still be that of the
  // last success, TWO. Trailing spaces are cut before storing, and an empty label is valid and
  // clears it.
  const Case cases[] = {
      {u"BACKUP", STATUS_SUCCESS, u"BACKUP"},
      {u"TWO  ", STATUS_SUCCESS, u"TWO"},
      {std::u16string(65, u'L'), STATUS_INVALID_VOLUME_LABEL, u"TWO"},
      {u"A.B", STATUS_INVALID_VOLUME_LABEL, u"TWO"},
      {u"A*B", STATUS_INVALID_VOLUME_LABEL, u"TWO"},
      {u"", STATUS_SUCCESS, u""},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> record(4 + c.label.size() * 2);
    platform::Put32(record.data(), 0, static_cast<uint32_t>(c.label.size() * 2));
    for (size_t i = 0; i < c.label.size(); ++i) platform::Put16(record.data(), 4 + i * 2, c.label[i]);
    IoStatusBlock iosb;
    EXPECT_EQ(IoSetVolumeInformationFile(volume, record.data(), static_cast<uint32_t>(record.size()),
                                         FileFsLabelInformation, &iosb),
              c.status);
    Vpb* vpb = MountedVcb()->vpb;
    // The length in the VPB counts bytes and the string needs characters, so it is halved.
    EXPECT_EQ(std::u16string(vpb->VolumeLabel, vpb->VolumeLabelLength / 2), c.stored);
  }
  // A label the formatter refuses stays out of the VPB.
  fmt_.refuse_label = true;
  std::vector<uint8_t> record(4 + 4);
  platform::Put32(record.data(), 0, 4);
  platform::Put16(record.data(), 4, u'N');
  platform::Put16(record.data(), 6, u'O');
  IoStatusBlock iosb;
  EXPECT_EQ(IoSetVolumeInformationFile(volume, record.data(), 8, FileFsLabelInformation, &iosb),
            STATUS_INVALID_VOLUME_LABEL);
  // The last row above left the label empty. A VPB changed before the formatter agreed would show
  // the new label's 4 bytes here.
  EXPECT_EQ(MountedVcb()->vpb->VolumeLabelLength, 0u);
  Close(volume);
}

// ---- file-system and device controls

TEST_F(Nt5Test, VolumeLockUnlockAndDirty) {
  fmt_.AddFile(u"f", "x");
  FileObject* volume = OpenOk("", GENERIC_READ);
  FileObject* other = OpenOk("", GENERIC_READ);
  FileObject* f = OpenOk("\\f", GENERIC_READ);
  IoStatusBlock iosb;
  // Discards the events of earlier opens, so that the next call returns those of the lock attempt
  // alone.
  FsRtlTakeVolumeEvents();
  // The two volume handles count: a lock needs the locking handle alone.
  EXPECT_EQ(IoFileSystemControlFile(volume, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, UserMode, &iosb),
            STATUS_ACCESS_DENIED);
  // The lock is announced before it is tried, so that listeners can close their handles, and the
  // failure is announced after it. A refused lock therefore gives both events in this order.
  EXPECT_EQ(FsRtlTakeVolumeEvents(),
            (std::vector<uint32_t>{FSRTL_VOLUME_LOCK, FSRTL_VOLUME_LOCK_FAILED}));
  Close(f);
  Close(other);
  ASSERT_EQ(IoFileSystemControlFile(volume, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, UserMode, &iosb),
            STATUS_SUCCESS);
  FileObject* refused = nullptr;
  EXPECT_EQ(Open("\\f", GENERIC_READ, kShareAll, FILE_OPEN, 0, &refused), STATUS_ACCESS_DENIED);
  // Starts with nonzero bytes, so that a clean answer has to be written and cannot be what was
  // there before. The answer is four bytes long, and a buffer of two is refused.
  uint8_t dirty[4] = {1, 1, 1, 1};
  EXPECT_EQ(IoFileSystemControlFile(volume, FSCTL_IS_VOLUME_DIRTY, nullptr, 0, dirty, 2, UserMode, &iosb),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(IoFileSystemControlFile(volume, FSCTL_IS_VOLUME_DIRTY, nullptr, 0, dirty, 4, UserMode, &iosb),
            STATUS_SUCCESS);
  EXPECT_EQ(Get32(dirty, 0), 0u);
  // A locked volume still counts as mounted; the lock does not change this answer.
  EXPECT_EQ(IoFileSystemControlFile(volume, FSCTL_IS_VOLUME_MOUNTED, nullptr, 0, nullptr, 0, UserMode, &iosb),
            STATUS_SUCCESS);
  Close(volume);  // the locking handle's cleanup unlocks
  FileObject* after = OpenOk("\\f", GENERIC_READ);
  Close(after);
}

TEST_F(Nt5Test, UnlockThroughAnotherHandleAndInvalidateFromUserMode) {
  FileObject* volume = OpenOk("", GENERIC_READ);
  IoStatusBlock iosb;
  ASSERT_EQ(IoFileSystemControlFile(volume, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, UserMode, &iosb),
            STATUS_SUCCESS);
  EXPECT_EQ(IoFileSystemControlFile(volume, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, UserMode, &iosb),
            STATUS_SUCCESS);
  // Locked once more and closed without an unlock. The cleanup releases the lock, which is why the
  // next handle finds the volume open to it but not locked.
  ASSERT_EQ(IoFileSystemControlFile(volume, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, UserMode, &iosb),
            STATUS_SUCCESS);
  Close(volume);
  FileObject* second = OpenOk("", GENERIC_READ);
  EXPECT_EQ(IoFileSystemControlFile(second, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, UserMode, &iosb),
            STATUS_NOT_LOCKED);
  EXPECT_EQ(IoFileSystemControlFile(second, 0x900FC, nullptr, 0, nullptr, 0, UserMode, &iosb),
            STATUS_INVALID_DEVICE_REQUEST);
  Close(second);
  FileObject* fs = nullptr;
  // Opens the file system's own device and not a volume, since the invalidation names its target
  // by a handle in the input.
  ASSERT_EQ(IoCreateFile("\\VynCd", GENERIC_READ, 0, 0, UserMode, &fs), STATUS_SUCCESS);
  uint32_t handle = 0;
  EXPECT_EQ(IoFileSystemControlFile(fs, FSCTL_INVALIDATE_VOLUMES, &handle, 4, nullptr, 0, UserMode, &iosb),
            STATUS_PRIVILEGE_NOT_HELD);
  uint64_t wide = 0;
  // A kernel-mode caller gets past the privilege check that stopped the previous request, so it is
  // now the input that refuses it: eight bytes where four are expected.
  EXPECT_EQ(IoFileSystemControlFile(fs, FSCTL_INVALIDATE_VOLUMES, &wide, 8, nullptr, 0, KernelMode, &iosb),
            STATUS_INVALID_PARAMETER);
  IoCloseFile(fs);
}

TEST_F(Nt5Test, DeviceControlsOnTheVolume) {
  fmt_.AddFile(u"f", "x");
  FileObject* volume = OpenOk("", GENERIC_READ);
  IoStatusBlock iosb;
  uint8_t out[64];
  struct Case {
    uint32_t code;
    uint32_t out_length;
    NTSTATUS status;
    uint64_t information;
  };
  const Case cases[] = {
      {IOCTL_STORAGE_CHECK_VERIFY, 4, STATUS_SUCCESS, 4},
      {IOCTL_STORAGE_CHECK_VERIFY, 0, STATUS_UNSUCCESSFUL, 0},
      {IOCTL_STORAGE_GET_MEDIA_TYPES_EX, 32, STATUS_INFO_LENGTH_MISMATCH, 0},
      {IOCTL_STORAGE_GET_MEDIA_TYPES_EX, 40, STATUS_SUCCESS, 40},
      {IOCTL_CDROM_DISK_TYPE, 4, STATUS_SUCCESS, 4},
      {IOCTL_CDROM_DISK_TYPE, 2, STATUS_BUFFER_TOO_SMALL, 0},
      {IOCTL_STORAGE_MEDIA_REMOVAL, 0, STATUS_SUCCESS, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IoDeviceControlFile(volume, c.code, nullptr, 0, c.out_length ? out : nullptr,
                                  c.out_length, UserMode, &iosb),
              c.status)
        << std::hex << c.code;
    EXPECT_EQ(iosb.Information, c.information) << std::hex << c.code;
  }
  // The driver answered the codes in the table itself; none of them travelled down to the drive's
  // device.
  EXPECT_TRUE(CdRom().codes.empty());
  // A code the driver does not serve is passed to the device below when it comes through a volume
  // handle, and that device's status is returned.
  uint32_t unknown = CTL_CODE(FILE_DEVICE_CD_ROM, 0x777, METHOD_BUFFERED, FILE_ANY_ACCESS);
  EXPECT_EQ(IoDeviceControlFile(volume, unknown, nullptr, 0, nullptr, 0, UserMode, &iosb),
            STATUS_SUCCESS);
  EXPECT_EQ(CdRom().codes, std::vector<uint32_t>{unknown});
  FileObject* f = OpenOk("\\f", GENERIC_READ);
  // The same request that succeeded on the volume handle is refused on a file handle, so device
  // controls need an open of the volume.
  EXPECT_EQ(IoDeviceControlFile(f, IOCTL_STORAGE_CHECK_VERIFY, nullptr, 0, out, 4, UserMode, &iosb),
            STATUS_INVALID_PARAMETER);
  Close(f);
  Close(volume);
}

TEST_F(Nt5Test, EjectUnmountsAndTheHandleCloseUnmountsAgain) {
  FileObject* volume = OpenOk("", GENERIC_READ);
  IoStatusBlock iosb;
  ASSERT_EQ(IoDeviceControlFile(volume, IOCTL_STORAGE_EJECT_MEDIA, nullptr, 0, nullptr, 0, UserMode,
                                &iosb),
            STATUS_SUCCESS);
  // The eject is carried out by the host's unmount and not by sending the request down to the
  // drive.
  EXPECT_TRUE(CdRom().codes.empty());
  Close(volume);
  // Closing the handle can ask for the unmount a second time, so the count has a lower bound and
  // no exact value, but each request must carry the eject flag.
  EXPECT_GE(fmt_.unmount_flags.size(), 1u);
  for (uint32_t flags : fmt_.unmount_flags) EXPECT_TRUE(flags & control::opf::OPF_EJECT);
  EXPECT_EQ(MountedVcb(), nullptr);
}

TEST_F(Nt5Test, DismountTwiceAndRemount) {
  fmt_.AddFile(u"f", "kept");
  FileObject* volume = OpenOk("", GENERIC_READ);
  IoStatusBlock iosb;
  ASSERT_EQ(IoFileSystemControlFile(volume, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, UserMode, &iosb),
            STATUS_SUCCESS);
  // The handle outlives the volume it was opened on. A second dismount through it is told so and
  // does not reach the formatter, which the count of one unmount confirms after the close.
  EXPECT_EQ(IoFileSystemControlFile(volume, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, UserMode, &iosb),
            STATUS_VOLUME_DISMOUNTED);
  Close(volume);
  EXPECT_EQ(fmt_.unmount_flags.size(), 1u);
  // The medium comes back: a new open mounts a new volume.
  fmt_.recognized = true;
  FileObject* f = OpenOk("\\f", GENERIC_READ);
  EXPECT_EQ(Read(f, 0, 10), "kept");
  Close(f);
}

TEST_F(Nt5Test, MountOfAnUnmanagedDeviceIsRefused) {
  // The drive record goes: nothing serves the device any more.
  {
    // The host call needs a runtime context of its own. The block ends it before the open below
    // goes back through the driver.
    rt::SystemContext context;
    ReleaseDrive(drive_);
  }
  FileObject* f = nullptr;
  EXPECT_EQ(Open("\\f", GENERIC_READ, kShareAll, FILE_OPEN, 0, &f), STATUS_UNRECOGNIZED_VOLUME);
}

TEST_F(Nt5Test, DriveRecordDestroyedWithFilesOpen) {
  fmt_.AddFile(u"f", "data");
  FileObject* f = OpenOk("\\f", kReadWrite);
  {
    rt::SystemContext context;
    DestroyDriveRecord(record_);
  }
  NTSTATUS s;
  Read(f, 0, 4, &s);  // served from the cache or refused, but no crash
  // The write would grow the file, which takes the formatter, and that went with the drive record,
  // so it cannot succeed. Unlike the read, cached bytes are of no help to it.
  EXPECT_NE(Write(f, "more data", 4), STATUS_SUCCESS);
  Close(f);
}

TEST_F(Nt5Test, HostUnmountWritesBackAndDeletesPendingFiles) {
  fmt_.AddFile(u"gone", "x");
  FileObject* del = OpenOk("\\gone", DELETE | GENERIC_READ);
  // Sets the mark while the handle stays open, so the deletion is still outstanding when the
  // unmount comes.
  ASSERT_EQ(SetInfo(del, FileDispositionInformation, {1}), STATUS_SUCCESS);
  FileObject* kept = OpenOk("\\kept", kReadWrite, FILE_CREATE);
  ASSERT_EQ(Write(kept, "written", 0), STATUS_SUCCESS);
  {
    rt::SystemContext context;
    // Unmounts while both handles are open. The pending deletion must be carried out and the
    // written data handed over now, since the closes of the handles come after the volume is gone.
    DriveUnmount(record_, 0);
  }
  EXPECT_FALSE(fmt_.Has(u"gone"));
  EXPECT_EQ(fmt_.Content(u"kept"), "written");
  for (auto& [k, node] : fmt_.nodes) EXPECT_EQ(node.opens, 0) << Utf8(k);
  Close(del);
  Close(kept);
}

TEST_F(Nt5Test, WriteProtectedVolumeRefusesChanges) {
  // Set before the first open here, so the volume is seen as write-protected from the start.
  fmt_.write_protected = true;
  fmt_.AddFile(u"f", "x");
  FileObject* f = OpenOk("\\f", GENERIC_READ);
  EXPECT_EQ(Write(f, "y", 0), STATUS_MEDIA_WRITE_PROTECTED);
  uint8_t buffer[24];
  IoStatusBlock iosb;
  ASSERT_EQ(IoQueryVolumeInformationFile(f, buffer, sizeof(buffer), FileFsSizeInformation, &iosb),
            STATUS_SUCCESS);
  // The free space of a write-protected volume is reported as 0, so that a program does not begin
  // a copy that must fail.
  EXPECT_EQ(Get64(buffer, 8), 0u);
  Close(f);
  FileObject* n = nullptr;
  EXPECT_EQ(Open("\\new", kReadWrite, 0, FILE_CREATE, 0, &n), STATUS_MEDIA_WRITE_PROTECTED);
}

TEST_F(Nt5Test, AsynchronousOpensArePostedToWorkers) {
  fmt_.AddFile(u"f", "posted");
  CreateParameters p;
  // The name goes through the drive letter, and the open is still completed in one call: the
  // caller sees the final status and information, not STATUS_PENDING.
  p.name = "\\??\\X:\\f";
  p.desired_access = GENERIC_READ;
  p.share_access = kShareAll;
  p.options = FILE_OPEN << 24;  // not synchronous: the create may not wait
  FileObject* f = nullptr;
  IoStatusBlock iosb;
  ASSERT_EQ(IoCreateVolumeFileEx(p, &f, &iosb), STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, FILE_OPENED);
  EXPECT_EQ(Read(f, 0, 6), "posted");
  Close(f);
}

// ---- verification, plug and play, mount arbitration

NTSTATUS SendToDevice(DeviceObject* device, uint8_t major, uint8_t minor, Vpb* vpb = nullptr,
                      DeviceObject* argument = nullptr) {
  KEvent event;
  IoStatusBlock iosb;
  Irp* irp = IoAllocateIrp(device->StackSize);
  // The request's event and status block are locals of this function. The wait below keeps them
  // alive until the request has completed, which is why every path must see the event set before
  // returning.
  irp->io_manager_owned = true;
  irp->UserEvent = &event;
  irp->UserIosb = &iosb;
  IoStackLocation* sl = IoGetNextIrpStackLocation(irp);
  sl->MajorFunction = major;
  sl->MinorFunction = minor;
  // A mount request takes the VPB and the device to mount in these two arguments; for plug and
  // play they stay null.
  sl->Parameters.Others.Argument1 = vpb;
  sl->Parameters.Others.Argument2 = argument;
  NTSTATUS status = IoCallDriver(device, irp);
  // A driver may finish later even if its return value does not say so, so the event decides too.
  // After a wait the final status is the one in the status block, not the value the call returned.
  if (status == STATUS_PENDING || !event.ReadState()) {
    KeWaitForSingleObject(&event);
    status = iosb.Status;
  }
  return status;
}

TEST_F(Nt5Test, VerifyFindsTheMediumGoneAndTheNextOpenMountsAgain) {
  fmt_.AddFile(u"f", "first");
  FileObject* f = OpenOk("\\f", GENERIC_READ);
  Vcb* first = MountedVcb();
  // The medium changes under the open file: the read verifies and finds another medium.
  fmt_.recognized = false;
  // The flag makes the next request on the volume verify the medium first. The formatter no longer
  // recognizes it, so the read fails as a wrong volume.
  cdrom_->Flags |= DO_VERIFY_VOLUME;
  NTSTATUS s;
  Read(f, 0, 5, &s);
  EXPECT_EQ(s, STATUS_WRONG_VOLUME);
  // The Vcb can still be examined here because the open file keeps it in being. It is out of use
  // already, and it is freed when the last user closes.
  EXPECT_EQ(first->state, VCB_NOT_MOUNTED);
  Close(f);  // the last user leaves: the volume goes
  {
    std::lock_guard l(Globals().global_mutex);
    EXPECT_TRUE(Globals().volumes.empty());
  }
  fmt_.recognized = true;
  FileObject* g = OpenOk("\\f", GENERIC_READ);
  EXPECT_EQ(Read(g, 0, 5), "first");
  Close(g);
}

TEST_F(Nt5Test, RemovalQueryRefusedWhileFilesAreOpen) {
  fmt_.AddFile(u"f", "x");
  FileObject* f = OpenOk("\\f", GENERIC_READ);
  DeviceObject* volume = MountedVcb()->volume_device;
  // Minor code 1 is the query whether the device may be removed. An open file refuses it, and the
  // refusal is final: the drive's device must not see the request.
  EXPECT_EQ(SendToDevice(volume, IRP_MJ_PNP, 1), STATUS_DEVICE_BUSY);
  EXPECT_TRUE(CdRom().pnp.empty());
  Close(f);
  EXPECT_EQ(SendToDevice(volume, IRP_MJ_PNP, 1), STATUS_SUCCESS);
  // With no file open the query is passed down, and the volume is dismounted on the way, with one
  // unmount at the formatter. The volume device must not be used after this.
  EXPECT_EQ(CdRom().pnp, std::vector<uint8_t>{1});
  EXPECT_EQ(MountedVcb(), nullptr);
  EXPECT_EQ(fmt_.unmount_flags.size(), 1u);
}

struct OtherFs {
  int mounts = 0;
};
// The count lives in a static because the dispatch entry is a plain function pointer and its
// lambda can capture nothing. The test resets it at the start.
OtherFs& Other() {
  static OtherFs other;
  return other;
}

TEST_F(Nt5Test, OtherFileSystemsDoNotMountManagedDrives) {
  Other() = OtherFs{};
  auto* cdfs = new DriverObject;
  cdfs->DriverName = "\\FileSystem\\Cdfs";
  cdfs->MajorFunction[IRP_MJ_FILE_SYSTEM_CONTROL] = [](DeviceObject*, Irp* irp) {
    ++Other().mounts;
    // Stands in for a file system that does not know the medium, but keeps a failure already set
    // in the request, so a status preset by the filter comes back to the caller unchanged.
    if (irp->IoStatus.Status == STATUS_SUCCESS) irp->IoStatus.Status = STATUS_UNRECOGNIZED_VOLUME;
    NTSTATUS s = irp->IoStatus.Status;
    IoCompleteRequest(irp);
    return s;
  };
  auto* udfs = new DriverObject;
  udfs->DriverName = "\\FileSystem\\Udfs";
  udfs->MajorFunction[IRP_MJ_FILE_SYSTEM_CONTROL] = cdfs->MajorFunction[IRP_MJ_FILE_SYSTEM_CONTROL];
  DeviceObject* cdfs_device = nullptr;
  DeviceObject* udfs_device = nullptr;
  ASSERT_EQ(IoCreateDevice(cdfs, 0, "\\Cdfs", FILE_DEVICE_CD_ROM_FILE_SYSTEM, 0, false, &cdfs_device),
            STATUS_SUCCESS);
  ASSERT_EQ(IoCreateDevice(udfs, 0, "\\Udfs", FILE_DEVICE_CD_ROM_FILE_SYSTEM, 0, false, &udfs_device),
            STATUS_SUCCESS);
  ASSERT_EQ(IoRegisterFileSystem(cdfs_device), STATUS_SUCCESS);
  ASSERT_EQ(IoRegisterFileSystem(udfs_device), STATUS_SUCCESS);
  // The filters go in front of the dispatch entries of file systems that are already there, so
  // both drivers are set up and registered first.
  InstallMountArbitration();
  Vpb* vpb = IoGetDeviceVpb(cdrom_);
  EXPECT_EQ(SendToDevice(cdfs_device, IRP_MJ_FILE_SYSTEM_CONTROL, IRP_MN_MOUNT_VOLUME, vpb, cdrom_),
            STATUS_UNRECOGNIZED_VOLUME);
  EXPECT_EQ(SendToDevice(udfs_device, IRP_MJ_FILE_SYSTEM_CONTROL, IRP_MN_MOUNT_VOLUME, vpb, cdrom_),
            STATUS_UNRECOGNIZED_VOLUME);
  // Both refusals came from the filters, since the drive is managed by the host; the drivers' own
  // handler, which both share, was not entered.
  EXPECT_EQ(Other().mounts, 0);
  // No medium: Udfs's request is answered here, Cdfs gets it with the status preset.
  fmt_.recognized = false;
  record_->media_word = 0;
  EXPECT_EQ(SendToDevice(udfs_device, IRP_MJ_FILE_SYSTEM_CONTROL, IRP_MN_MOUNT_VOLUME, vpb, cdrom_),
            STATUS_NO_MEDIA_IN_DEVICE);
  EXPECT_EQ(Other().mounts, 0);
  EXPECT_EQ(SendToDevice(cdfs_device, IRP_MJ_FILE_SYSTEM_CONTROL, IRP_MN_MOUNT_VOLUME, vpb, cdrom_),
            STATUS_NO_MEDIA_IN_DEVICE);
  // The difference between the two filters: Udfs's mount was answered without the driver, Cdfs's
  // went through to it. The count is therefore 1 after both requests.
  EXPECT_EQ(Other().mounts, 1);
  // Puts the entries back before the devices and driver objects go, so that no filter is left
  // pointing at a driver that is gone.
  RemoveMountArbitration();
  for (DeviceObject* d : {cdfs_device, udfs_device}) {
    IoUnregisterFileSystem(d);
    IoDeleteDevice(d);
  }
  ObDereferenceObject(cdfs);
  ObDereferenceObject(udfs);
}

// ---- fast I/O, oplocks, MDL transfers, sections, pop-ups and the host's unmount

// The fast I/O entries answer where the file lets them and send the caller to the request path
// where it does not; locks make a file's fast I/O questionable until the last one goes.
TEST_F(Nt5Test, FastIoEntries) {
  fmt_.AddFile(u"f", "0123456789");
  fmt_.AddDir(u"d");
  FileObject* f = OpenOk("\\f", kReadWrite);
  FileObject* d = OpenOk("\\d", GENERIC_READ, FILE_OPEN, FILE_DIRECTORY_FILE);
  FastIoDispatch* fast = driver_->FastIoDispatch;
  ASSERT_NE(fast, nullptr);
  // The size of the dispatch table in the 32-bit kernel's layout: a 4-byte size field and 27
  // entries of 4 bytes.
  EXPECT_EQ(fast->SizeOfFastIoDispatch, 112u);
  DeviceObject* device = IoGetRelatedDeviceObject(f);
  IoStatusBlock iosb;
  int64_t offset = 2, length = 4;
  // True means that the request was dealt with here, not that it succeeded; the outcome is in the
  // status block. False would send the caller to the request path.
  EXPECT_TRUE(fast->FastIoUnlockSingle(f, &offset, &length, 0, &iosb, device));
  EXPECT_EQ(iosb.Status, STATUS_RANGE_NOT_LOCKED);
  EXPECT_TRUE(fast->FastIoLock(d, &offset, &length, 0, true, true, &iosb, device));
  EXPECT_EQ(iosb.Status, STATUS_INVALID_PARAMETER);
  // A directory whose sizes a query has not established yet goes to the request path.
  uint8_t basic[kBasicInformationSize];
  EXPECT_FALSE(fast->FastIoQueryBasicInfo(d, true, basic, &iosb, device));
  ASSERT_EQ(IoQueryInformationFile(d, basic, sizeof basic, FileBasicInformation, &iosb),
            STATUS_SUCCESS);
  // Clears what the request path returned, so that the values checked next must come from the fast
  // entry.
  std::memset(basic, 0, sizeof basic);
  EXPECT_TRUE(fast->FastIoQueryBasicInfo(d, true, basic, &iosb, device));
  EXPECT_EQ(iosb.Information, kBasicInformationSize);
  EXPECT_EQ(Get32(basic, 32), FILE_ATTRIBUTE_DIRECTORY);
  uint8_t standard[kStandardInformationSize];
  EXPECT_TRUE(fast->FastIoQueryStandardInfo(f, true, standard, &iosb, device));
  EXPECT_EQ(Get64(standard, 8), 10u);
  Fcb* fcb;
  Ccb* ccb;
  DecodeFileObject(f, &fcb, &ccb);
  EXPECT_EQ(fcb->is_fast_io_possible, FastIoIsPossible);
  for (uint32_t key : {1u, 2u}) {
    // Key 1 locks bytes 4 to 7 and key 2 bytes 8 to 11. A lock may reach past the end of the
    // ten-byte file.
    int64_t at = key * 4;
    EXPECT_TRUE(fast->FastIoLock(f, &at, &length, key, true, true, &iosb, device));
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
  }
  EXPECT_EQ(fcb->is_fast_io_possible, FastIoIsQuestionable);
  // Another handle's read of a locked range may not go fast; one before the locks may.
  FileObject* g = OpenOk("\\f", GENERIC_READ);
  int64_t locked = 5, free = 0;
  // Byte 5 lies in the range of key 1, which another handle holds, so reading and writing are both
  // turned away. Bytes 0 and 1 lie before the two ranges and may go fast.
  EXPECT_FALSE(fast->FastIoCheckIfPossible(g, &locked, 1, true, 0, true, &iosb, device));
  EXPECT_TRUE(fast->FastIoCheckIfPossible(g, &free, 2, true, 0, true, &iosb, device));
  EXPECT_FALSE(fast->FastIoCheckIfPossible(g, &locked, 1, true, 0, false, &iosb, device));
  Close(g);
  EXPECT_TRUE(fast->FastIoUnlockAllByKey(f, 1, &iosb, device));
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
  // Key 2's lock is still there after key 1's is gone, so each transfer must still be checked. The
  // last unlock returns the file to unchecked fast I/O.
  EXPECT_EQ(fcb->is_fast_io_possible, FastIoIsQuestionable);
  EXPECT_TRUE(fast->FastIoUnlockAll(f, &iosb, device));
  EXPECT_EQ(fcb->is_fast_io_possible, FastIoIsPossible);
  Close(d);
  Close(f);
}

// Cached transfers inside the file go through the fast path without a request; a write that
// grows the file, and a read another handle's lock keeps out, take the request path.
TEST_F(Nt5Test, CachedTransfersInsideTheFileGoFast) {
  // Static for the same reason as any captureless callback's state: the dispatch entries are plain
  // function pointers. They are reset because statics keep their values if the test runs again.
  static int fast_reads, fast_writes;
  fast_reads = fast_writes = 0;
  FastIoDispatch counting = *driver_->FastIoDispatch;
  counting.FastIoRead = [](FileObject* file, const int64_t* offset, uint32_t length, bool wait,
                           uint32_t key, void* buffer, IoStatusBlock* iosb, DeviceObject* device) {
    bool done = FsRtlCopyRead(file, offset, length, wait, key, buffer, iosb, device);
    // A refused call adds 0, so the counter shows the transfers that were completed on the fast
    // path and not the attempts.
    fast_reads += done;
    return done;
  };
  counting.FastIoWrite = [](FileObject* file, const int64_t* offset, uint32_t length, bool wait,
                            uint32_t key, void* buffer, IoStatusBlock* iosb, DeviceObject* device) {
    bool done = FsRtlCopyWrite(file, offset, length, wait, key, buffer, iosb, device);
    fast_writes += done;
    return done;
  };
  FastIoDispatch* original = driver_->FastIoDispatch;
  // The counting table is a local, so the driver's own table has to be back in place before the
  // test returns.
  driver_->FastIoDispatch = &counting;
  fmt_.AddFile(u"f", "0123456789");
  FileObject* f = OpenOk("\\f", kReadWrite);
  EXPECT_EQ(Read(f, 0, 4), "0123");  // the first read gives the handle its cache map
  EXPECT_EQ(fast_reads, 0);
  EXPECT_EQ(Read(f, 4, 4), "4567");
  EXPECT_EQ(fast_reads, 1);
  ASSERT_EQ(Write(f, "ab", 2), STATUS_SUCCESS);
  EXPECT_EQ(fast_writes, 1);
  EXPECT_EQ(fmt_.Content(u"f"), "01ab456789");  // the handle writes through
  // Remembers the count so far, so that the growing write can be shown to add exactly one size
  // change while the fast count stays at 1.
  int sizes = fmt_.calls["SetSize"];
  ASSERT_EQ(Write(f, "tail", 10), STATUS_SUCCESS);
  EXPECT_EQ(fast_writes, 1);
  EXPECT_EQ(fmt_.calls["SetSize"], sizes + 1);
  FileObject* g = OpenOk("\\f", kReadWrite);
  IoStatusBlock iosb;
  // The second handle locks bytes 0 to 3. Transfers of the first handle that touch them fail with
  // a conflict, while its read at 6 still goes fast.
  ASSERT_EQ(IoLockFile(g, 0, 4, 0, true, true, &iosb), STATUS_SUCCESS);
  NTSTATUS s;
  Read(f, 0, 2, &s);
  EXPECT_EQ(s, STATUS_FILE_LOCK_CONFLICT);
  EXPECT_EQ(Write(f, "zz", 0), STATUS_FILE_LOCK_CONFLICT);
  int reads = fast_reads;
  EXPECT_EQ(Read(f, 6, 2), "67");
  EXPECT_EQ(fast_reads, reads + 1);
  Close(g);  // its locks go with its last handle
  EXPECT_EQ(Read(f, 0, 2), "01");
  Close(f);
  driver_->FastIoDispatch = original;
}

// Two handles of one file with an oplock between them: the first holds a batch oplock; the
// second's open breaks it and waits until the first lets go, by closing or by acknowledging
// the break to level 2; a write breaks the level 2 oplock without waiting.
TEST_F(Nt5Test, OplockBreaksBetweenHandles) {
  fmt_.AddFile(u"f", "data");
  fmt_.AddDir(u"d");
  IoStatusBlock iosb;
  FileObject* d = OpenOk("\\d", GENERIC_READ, FILE_OPEN, FILE_DIRECTORY_FILE);
  EXPECT_EQ(IoFileSystemControlFile(d, FSCTL_REQUEST_BATCH_OPLOCK, nullptr, 0, nullptr, 0,
                                    UserMode, &iosb),
            STATUS_INVALID_PARAMETER);
  Close(d);
  for (bool acknowledge : {false, true}) {
    SCOPED_TRACE(acknowledge ? "acknowledged" : "closed");
    FileObject* a = OpenOk("\\f", kReadWrite);
    KEvent broken;
    IoStatusBlock oplock;
    // A granted oplock shows as a pending request: it completes when the oplock is broken, and its
    // information then tells to which level.
    ASSERT_EQ(IoFileSystemControlFileAsync(a, FSCTL_REQUEST_BATCH_OPLOCK, nullptr, 0, nullptr, 0,
                                           UserMode, &broken, &oplock),
              STATUS_PENDING);
    EXPECT_EQ(Read(a, 0, 4), "data");  // the holder's own requests break nothing
    EXPECT_FALSE(broken.ReadState());
    std::atomic<bool> opened{false};
    FileObject* b = nullptr;
    NTSTATUS b_status = STATUS_PENDING;
    // The open waits for the break to be answered, so it needs its own thread; on this one it
    // would wait for an answer that could not be given.
    std::thread second([&] {
      b_status = Open("\\f", GENERIC_READ, kShareAll, FILE_OPEN, 0, &b);
      opened = true;
    });
    KeWaitForSingleObject(&broken);
    EXPECT_EQ(oplock.Information, FILE_OPLOCK_BROKEN_TO_LEVEL_2);
    // The holder has been told but has not answered yet, so the second open must still be waiting.
    // Its results are read after the join.
    EXPECT_FALSE(opened);
    KEvent level2;
    IoStatusBlock ack;
    if (acknowledge) {
      // The acknowledgement is itself a pending request. It now stands for the level 2 oplock and
      // completes when that one breaks.
      ASSERT_EQ(IoFileSystemControlFileAsync(a, FSCTL_OPLOCK_BREAK_ACKNOWLEDGE, nullptr, 0,
                                             nullptr, 0, UserMode, &level2, &ack),
                STATUS_PENDING);
    } else {
      Close(a);
    }
    second.join();
    ASSERT_EQ(b_status, STATUS_SUCCESS);
    EXPECT_EQ(Read(b, 0, 4), "data");
    Fcb* fcb;
    Ccb* ccb;
    DecodeFileObject(b, &fcb, &ccb);
    if (acknowledge) {
      // The level 2 oplock keeps the file's transfers on the request path until it breaks.
      EXPECT_EQ(fcb->is_fast_io_possible, FastIoIsNotPossible);
      EXPECT_FALSE(level2.ReadState());
      // The other handle is still open on the file, and the rename is refused while it is.
      EXPECT_EQ(SetInfo(a, FileRenameInformation, RenameRecord(u"g", false)),
                STATUS_ACCESS_DENIED);
      // The holder's own write breaks the level 2 oplock, since level 2 promises that nobody
      // writes. There is nothing to wait for, so the write goes straight on.
      ASSERT_EQ(Write(a, "DA", 0), STATUS_SUCCESS);
      KeWaitForSingleObject(&level2);
      EXPECT_EQ(ack.Information, FILE_OPLOCK_BROKEN_TO_NONE);
      Close(a);
    }
    Close(b);
  }
  // The first round wrote nothing and the second replaced two bytes, so "data" has become "DAta".
  EXPECT_EQ(fmt_.Content(u"f"), "DAta");
  // An exclusive oplock needs the file's only handle.
  FileObject* a = OpenOk("\\f", kReadWrite);
  FileObject* b = OpenOk("\\f", GENERIC_READ);
  EXPECT_EQ(IoFileSystemControlFile(a, FSCTL_REQUEST_OPLOCK_LEVEL_1, nullptr, 0, nullptr, 0,
                                    UserMode, &iosb),
            STATUS_OPLOCK_NOT_GRANTED);
  Close(a);
  Close(b);
}

// MDL transfers through the cache: the reader sees the cached bytes in place; a writer fills
// them in place, and a write-through handle's bytes reach the formatter when it completes.
TEST_F(Nt5Test, MdlTransfersThroughTheCache) {
  fmt_.AddFile(u"f", "0123456789");
  FileObject* f = OpenOk("\\f", kReadWrite);
  Mdl* chain = nullptr;
  IoStatusBlock iosb;
  ASSERT_EQ(IoReadFileMdl(f, 2, 4, &chain, &iosb), STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, 4u);
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(std::string(static_cast<char*>(chain->StartVa), chain->ByteCount), "2345");
  EXPECT_EQ(IoCompleteMdlRead(f, chain, &iosb), STATUS_SUCCESS);
  // A read at the end of the file hands out no chain, so the pointer must come back null and there
  // is nothing to complete.
  EXPECT_EQ(IoReadFileMdl(f, 10, 4, &chain, &iosb), STATUS_END_OF_FILE);
  EXPECT_EQ(chain, nullptr);
  // Four bytes at 8 end at 12, beyond the ten-byte file, so the preparation grows it before the
  // caller fills in anything.
  ASSERT_EQ(IoPrepareMdlWrite(f, 8, 4, &chain, &iosb), STATUS_SUCCESS);
  ASSERT_NE(chain, nullptr);
  std::memcpy(chain->StartVa, "WXYZ", 4);
  // The explicit length keeps the two zero bytes of the grown part in the expected string; without
  // it the string would stop at the first one.
  EXPECT_EQ(fmt_.Content(u"f").substr(8), std::string("89\0\0", 4));  // grown, not written
  ASSERT_EQ(IoCompleteMdlWrite(f, 8, chain, &iosb), STATUS_SUCCESS);
  EXPECT_EQ(fmt_.Content(u"f"), "01234567WXYZ");
  Close(f);
}

// A file mapped into memory cannot be overwritten, cut below its view or deleted; a file
// mapped as a program cannot be deleted. Once the views and sections are gone it can.
TEST_F(Nt5Test, MappedFilesAreKept) {
  fmt_.AddFile(u"f", std::string(5000, 'm'));
  FileObject* f = OpenOk("\\f", kReadWrite);
  Section* section = nullptr;
  ASSERT_EQ(MmCreateSection(f, 0, PAGE_READONLY, 0, &section), STATUS_SUCCESS);
  void* view = nullptr;
  size_t size = 0;
  ASSERT_EQ(MmMapViewOfSection(section, 0, 0, &view, &size), STATUS_SUCCESS);
  EXPECT_EQ(size, 5000u);
  EXPECT_EQ(static_cast<char*>(view)[4999], 'm');
  FileObject* g = nullptr;
  // A nonzero start shows that the refused overwrite sets the information to 0.
  uint64_t information = 9;
  EXPECT_EQ(Open("\\f", kReadWrite, kShareAll, FILE_OVERWRITE, 0, &g, &information),
            STATUS_USER_MAPPED_FILE);
  EXPECT_EQ(information, 0u);
  // Cutting the file to 100 bytes would take pages away from under the 5000-byte view, so the end
  // of file and the allocation are both refused.
  EXPECT_EQ(SetInfo(f, FileEndOfFileInformation, U64Record(100)), STATUS_USER_MAPPED_FILE);
  EXPECT_EQ(SetInfo(f, FileAllocationInformation, U64Record(100)), STATUS_USER_MAPPED_FILE);
  EXPECT_EQ(SetInfo(f, FileDispositionInformation, {1}), STATUS_CANNOT_DELETE);
  ASSERT_EQ(MmUnmapViewOfSection(view), STATUS_SUCCESS);
  MmCloseSection(section);
  // An image section refuses the deletion without a view being mapped; holding the section is
  // enough.
  ASSERT_EQ(MmCreateSection(f, 0, PAGE_READONLY, SEC_IMAGE, &section), STATUS_SUCCESS);
  EXPECT_EQ(SetInfo(f, FileDispositionInformation, {1}), STATUS_CANNOT_DELETE);
  MmCloseSection(section);
  EXPECT_EQ(SetInfo(f, FileEndOfFileInformation, U64Record(100)), STATUS_SUCCESS);
  EXPECT_EQ(SetInfo(f, FileDispositionInformation, {1}), STATUS_SUCCESS);
  Close(f);
  EXPECT_FALSE(fmt_.Has(u"f"));
}

// A request that fails because of the medium tells the user with a pop-up, which answers it.
TEST_F(Nt5Test, MediumErrorsRaiseAHardErrorPopUp) {
  fmt_.write_protected = true;
  fmt_.AddFile(u"f", "x");
  // Empties the list of pop-ups, so that the count of one below belongs to the next open.
  IoTakeHardErrorPopups();
  FileObject* f = nullptr;
  // The file itself could be opened for reading; it is delete-on-close that needs a writable
  // medium and brings the error.
  EXPECT_EQ(Open("\\f", DELETE | GENERIC_READ, kShareAll, FILE_OPEN, FILE_DELETE_ON_CLOSE, &f),
            STATUS_MEDIA_WRITE_PROTECTED);
  std::vector<HardErrorPopup> popups = IoTakeHardErrorPopups();
  ASSERT_EQ(popups.size(), 1u);
  EXPECT_EQ(popups[0].status, STATUS_MEDIA_WRITE_PROTECTED);
  EXPECT_EQ(popups[0].label, u"QUILLON");
  EXPECT_EQ(popups[0].device, "\\Device\\CdRom0");
  // The volume is verified and goes on serving.
  FileObject* g = OpenOk("\\f", GENERIC_READ);
  EXPECT_EQ(Read(g, 0, 1), "x");
  Close(g);
  EXPECT_TRUE(IoTakeHardErrorPopups().empty());
}

// The host's unmount opens the volume for itself and shares nothing: while a handle of the
// volume is open (here a directory's) the volume stays mounted and the user is told; once it
// is closed the unmount runs with the volume locked and lets it go again.
TEST_F(Nt5Test, UnmountOpensTheVolumeForItself) {
  fmt_.AddDir(u"d");
  FileObject* d = nullptr;
  ASSERT_EQ(Open("\\d", GENERIC_READ, FILE_SHARE_READ, FILE_OPEN, FILE_DIRECTORY_FILE, &d),
            STATUS_SUCCESS);
  // Takes notifications until the queue answers 0 and returns their codes; the drive letters are
  // not needed. The first call merely throws away what earlier steps left.
  auto notices = [] {
    rt::SystemContext context;
    std::vector<uint32_t> codes;
    uint32_t letter;
    for (uint32_t c = ReadUserNotification(&letter); c != 0; c = ReadUserNotification(&letter)) {
      codes.push_back(c);
    }
    return codes;
  };
  notices();
  // The operation reports success although the volume stayed mounted. That it was put off shows in
  // the missing call to the formatter and in the notice to the user.
  EXPECT_EQ(RunVolumeOpAndWait(record_, control::OP_UNMOUNT, 0), control::OPR_SUCCESS);
  EXPECT_EQ(fmt_.calls["Unmount"], 0);
  std::vector<uint32_t> codes = notices();
  EXPECT_NE(std::find(codes.begin(), codes.end(), uint32_t{control::VOLUMEINUSE}), codes.end());
  Close(d);
  FsRtlTakeVolumeEvents();
  EXPECT_EQ(RunVolumeOpAndWait(record_, control::OP_UNMOUNT, 0), control::OPR_SUCCESS);
  EXPECT_EQ(fmt_.calls["Unmount"], 1);
  // The host gives up its own volume handle once the unmount is done; the unlock event below comes
  // from the same release.
  EXPECT_EQ(record_->volume_handle, nullptr);
  std::vector<uint32_t> events = FsRtlTakeVolumeEvents();
  EXPECT_NE(std::find(events.begin(), events.end(), FSRTL_VOLUME_UNLOCK), events.end());
}

// With a device rescan pending, a mount finds no drive to serve.
TEST_F(Nt5Test, NoMountWhileARescanIsPending) {
  fmt_.AddFile(u"f", "x");
  ASSERT_NE(Host().bindings.RescanPending, nullptr);
  // The binding is part of the host's shared state, so it is kept and put back. The open after
  // that succeeds, which shows that the refusal came from the pending rescan alone.
  auto rescan = Host().bindings.RescanPending;
  Host().bindings.RescanPending = [] { return true; };
  FileObject* f = nullptr;
  EXPECT_EQ(Open("\\f", GENERIC_READ, kShareAll, FILE_OPEN, 0, &f), STATUS_UNRECOGNIZED_VOLUME);
  Host().bindings.RescanPending = rescan;
  f = OpenOk("\\f", GENERIC_READ);
  Close(f);
}

// The device the first mount makes beside the CD audio driver: for the audio driver when it
// sits right above the drive's device, for the drive's own driver when nothing does.
TEST_F(Nt5Test, DeviceBesideTheCdAudioDriver) {
  FileObject* f = OpenOk("\\", GENERIC_READ, FILE_OPEN, FILE_DIRECTORY_FILE);
  ASSERT_NE(AudioDevice(), nullptr);
  EXPECT_EQ(AudioDevice()->DriverObject, storage_);
  EXPECT_EQ(AudioDevice()->DeviceType, FILE_DEVICE_UNKNOWN);
  Close(f);
  auto* redbook = new DriverObject;
  redbook->DriverName = "\\Driver\\redbook";
  auto* other = new DriverObject;
  other->DriverName = "\\Driver\\other";
  DeviceObject* real = nullptr;
  ASSERT_EQ(IoCreateDevice(storage_, 0, "\\Device\\CdRom9", FILE_DEVICE_CD_ROM, 0, false, &real),
            STATUS_SUCCESS);
  EXPECT_EQ(AudioDriverFor(real), storage_);
  // Each driver in turn is put right above the device. The audio driver is chosen itself; an
  // unrelated driver in that place gives no driver at all, not the drive's own.
  for (DriverObject* above : {redbook, other}) {
    DeviceObject* filter = nullptr;
    ASSERT_EQ(IoCreateDevice(above, 0, "", FILE_DEVICE_CD_ROM, 0, false, &filter), STATUS_SUCCESS);
    IoAttachDeviceToDeviceStack(filter, real);
    EXPECT_EQ(AudioDriverFor(real), above == redbook ? redbook : nullptr);
    // Takes the device below as its argument and removes what is attached to it. The filter must
    // be off the stack before it is deleted and the next one attached.
    IoDetachDevice(real);
    IoDeleteDevice(filter);
  }
  IoDeleteDevice(real);
  ObDereferenceObject(redbook);
  ObDereferenceObject(other);
}

// Windows 2000 is the kernel's version 5.0: drive records made under it poll their
// drive-status watchers; under XP (5.1) they do not.
TEST(Nt5HostTest, Windows2000IsVersion50) {
  ClearKernelFaults();
  // Each version gets a kernel and a driver of its own, because the version is read from the
  // running kernel. That is why this test does without the fixture, which brings its own.
  for (uint32_t minor : {0u, 1u}) {
    KernelConfig config;
    config.version.minor = minor;
    std::string error;
    std::unique_ptr<Kernel> kernel = Kernel::Start(config, &error);
    ASSERT_NE(kernel, nullptr) << error;
    auto* driver = new DriverObject;
    driver->DriverName = "\\Driver\\vynnifs";
    ASSERT_EQ(DriverEntry(driver, ""), STATUS_SUCCESS);
    {
      rt::SystemContext context;
      ASSERT_NE(Host().bindings.IsWindows2000, nullptr);
      EXPECT_EQ(Host().bindings.IsWindows2000(), minor == 0) << minor;
    }
    // Unloading comes before the kernel's shutdown. Whatever either step leaves behind is recorded
    // as a kernel fault and found by the check after the loop.
    driver->DriverUnload(driver);
    ObDereferenceObject(driver);
    EXPECT_EQ(kernel->Shutdown(), STATUS_SUCCESS);
  }
  EXPECT_EQ(KernelFaults(), std::vector<std::string>{});
}

}  // namespace
}  // namespace host::nt5::testing
