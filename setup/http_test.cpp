// Tests of the download client, its blocking socket and the debug output manager, against the
// tests' own HTTP server on the loopback address.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/core/clock.h"
#include "platform/win32/win32.h"
#include "platform/winsock/winsock.h"
#include "setup/blocking_socket.h"
#include "setup/debug_mgr.h"
#include "setup/http_test_server.h"
#include "setup/qzhttp.h"
#include "setup/test_support.h"

namespace setup {
namespace {

namespace ws = platform::winsock;
namespace fs = std::filesystem;
using testing::HttpRoute;
using testing::HttpTestServer;

// Exercises the debug output manager, the blocking socket and the download client, the latter two
// over real loopback connections. A DownloadTest registers routes on its own HttpTestServer and
// mostly goes through Get, which downloads one path into a fixed local file. The tests then
// compare the result code, the client's status, the file on disk, the requests the server recorded
// and the calls a Progress object collected. Where progress reports depend on elapsed time, the
// server's hook advances a virtual clock.
fs::path TestDir() { return testing::TestFolder("setup-http"); }

std::string ReadFile(const fs::path& p) { return testing::ReadHostFile(p); }

// Each byte depends on its position, so a lost, repeated or shifted piece shows up in the
// comparison. The i / 251 term breaks the period of 256 that i * 7 alone would have: byte 0 is 0,
// but byte 256 is 1792 + 1 = 1793, which is 1 after masking.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

// ---- debug output manager

class DebugMgrTest : public ::testing::Test {
 protected:
  // DebugMgr's settings are static and would carry over into the next test, which is why TearDown
  // puts each of them back. Index 0 stays free for a test that needs a second stream.
  void SetUp() override { DebugMgr::SetStream(1, &out_); }
  void TearDown() override {
    DebugMgr::SetOutputLevel(0);
    DebugMgr::SetStream(0, nullptr);
    // The stream has to be detached before out_ is destroyed with the fixture, since DebugMgr only
    // borrows it.
    DebugMgr::SetStream(1, nullptr);
    DebugMgr::SetLogFileName("");
    DebugMgr::CloseOutputFile();
  }
  std::ostringstream out_;
};

// At level 0 even errors and failed assertions are silent. At 20 the line of level 40 is dropped,
// while 20 and 2 pass because they do not exceed the output level. DebugError and Assert take no
// level, so any line they produce is written once the output level is not 0.
TEST_F(DebugMgrTest, LevelsDecideWhatIsWritten) {
  DebugMgr::DebugOutput(2, "off %d\n", 1);
  DebugMgr::DebugError("error while off\n");
  DebugMgr::Assert(false, "assert while off\n");
  EXPECT_EQ(out_.str(), "");

  DebugMgr::SetOutputLevel(20);
  DebugMgr::DebugOutput(40, "dropped\n");
  DebugMgr::DebugOutput(20, "level %d\n", 20);
  DebugMgr::DebugOutput(2, "level %d\n", 2);
  DebugMgr::DebugError("error %s\n", "line");
  DebugMgr::Assert(true, "holds\n");
  // A null format writes nothing even though the condition fails.
  DebugMgr::Assert(false, nullptr);
  DebugMgr::Assert(false, "failed %d\n", 7);
  EXPECT_EQ(out_.str(), "level 20\nlevel 2\nerror line\nfailed 7\n");
}

TEST_F(DebugMgrTest, LongLinesBecomeTheOverflowNotice) {
  DebugMgr::SetOutputLevel(40);
  // The limit is kBufferSize, 4096. With the newline and the terminator, 4093 characters need 4095
  // bytes and fit; 4094 characters need 4096 and already count as an overflow.
  std::string fits(4093, 'a'), too_long(4094, 'b');
  DebugMgr::DebugOutput(1, "%s\n", fits.c_str());  // 4094 bytes and the terminator
  EXPECT_EQ(out_.str(), fits + "\n");
  out_.str("");
  DebugMgr::DebugOutput(1, "%s\n", too_long.c_str());
  DebugMgr::DebugError("%s\n", too_long.c_str());
  DebugMgr::Assert(false, "%s\n", too_long.c_str());
  // Each notice names the method that wrote it and has no newline, so the three run together.
  EXPECT_EQ(out_.str(), "DebugOutput: BUFFER OVERFLOW!DebugError: BUFFER OVERFLOW!Assert: BUFFER OVERFLOW!");
}

TEST_F(DebugMgrTest, LogFileIsAppendedAndFurtherStreamsGetTheLine) {
  fs::path log = TestDir() / "debug.log";
  std::ofstream(log) << "before\n";
  std::ostringstream first;
  DebugMgr::SetStream(0, &first);
  DebugMgr::SetLogFileName(log.string());
  DebugMgr::SetOutputLevel(10);
  DebugMgr::DebugOutput(10, "one\n");
  DebugMgr::DebugError("two\n");
  // The stream is let go before the file is read, so that no line still buffered in it is missed.
  // The text "before" must survive, which shows that the file was opened for appending and not
  // truncated.
  DebugMgr::CloseOutputFile();
  EXPECT_EQ(ReadFile(log), "before\none\ntwo\n");
  EXPECT_EQ(first.str(), "one\ntwo\n");
  EXPECT_EQ(out_.str(), "one\ntwo\n");
}

// ---- blocking socket

class SocketTest : public ::testing::Test {
 protected:
  // Winsock counts its startups, so each one here is matched by the WSACleanup in TearDown.
  void SetUp() override {
    ws::WSADATA data;
    ASSERT_EQ(ws::WSAStartup(ws::MAKEWORD(1, 1), &data), 0);
  }
  void TearDown() override { ws::WSACleanup(); }
};

TEST_F(SocketTest, CreateCloseAndCallsWithoutSocket) {
  CBlockingSocket s;
  char buf[4];
  // Starts at 7 so that the check after Send can tell a count that was set to -1 from one left
  // alone.
  int n = 7;
  ws::SOCKADDR_IN a{};
  EXPECT_EQ(s.Close(), -1);
  EXPECT_EQ(s.Connect(a), -1);
  EXPECT_EQ(s.Send("x", 1, 1, &n), -1);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(s.Receive(buf, 4, 1, &n), -1);
  EXPECT_EQ(s.GetSockAddr(&a), -1);

  ASSERT_EQ(s.Create(ws::kSockStream), 0);
  ws::SOCKET first = s.handle();
  // A second Create is refused and keeps the first handle, which would otherwise be lost while
  // still open.
  EXPECT_EQ(s.Create(ws::kSockStream), -1);
  EXPECT_EQ(s.handle(), first);
  // A close that fails still forgets the socket, so a new one can be made.
  ws::closesocket(first);
  EXPECT_NE(s.Close(), 0);
  EXPECT_EQ(s.handle(), 0u);
  EXPECT_EQ(s.Create(ws::kSockStream), 0);
  EXPECT_EQ(s.Close(), 0);
}

// Takes one socket object through a whole connection, then creates it again for a connection that
// is refused. The held route makes the order certain: nothing can arrive before Release, so the
// first Receive must time out.
TEST_F(SocketTest, ConnectReceiveTimeOutPeerCloseAndRefusal) {
  HttpTestServer server;
  server.Route("/hold", HttpRoute::Hold("late"));
  CBlockingSocket s;
  ws::SOCKADDR_IN a;
  ASSERT_EQ(CBlockingSocket::GetHostByName("127.0.0.1", server.port(), &a), 0);
  EXPECT_EQ(a.sin_port, ws::Htons(server.port()));
  ASSERT_EQ(s.Create(ws::kSockStream), 0);
  ASSERT_EQ(s.Connect(a), 0);
  std::string request = "GET /hold HTTP/1.0\r\n\r\n";
  int n = 0;
  ASSERT_EQ(s.Write(request.data(), static_cast<int>(request.size()), 5, &n), 0);
  EXPECT_EQ(n, static_cast<int>(request.size()));
  char buf[256];
  // A time-out of 0 does not wait: the result is kTimeout, and the connection stays usable for the
  // reads below.
  EXPECT_EQ(s.Receive(buf, sizeof buf, 0, &n), CBlockingSocket::kTimeout);
  server.Release();
  std::string got;
  // TCP may deliver the response in pieces of any size, so they are joined until Receive succeeds
  // with a count of 0, the sign that the server has shut down its side.
  do {
    ASSERT_EQ(s.Receive(buf, sizeof buf, 5, &n), 0);
    got.append(buf, n);
  } while (n > 0);
  EXPECT_EQ(n, 0);  // the peer closed
  EXPECT_NE(got.find("\r\n\r\nlate"), std::string::npos);
  EXPECT_EQ(s.Close(), 0);

  uint16_t closed_port;
  { HttpTestServer gone(0); closed_port = gone.port(); }
  // The server above was destroyed at the end of its block, so its port is known but no longer
  // listened on. The refused connection (10061) is reported with the same result as a time-out.
  ASSERT_EQ(CBlockingSocket::GetHostByName("127.0.0.1", closed_port, &a), 0);
  ASSERT_EQ(s.Create(ws::kSockStream), 0);
  EXPECT_EQ(s.Connect(a), CBlockingSocket::kTimeout);
}

TEST(SocketNames, WinsockErrorsAndResultNames) {
  struct Case {
    int error;
    int32_t result;
  } cases[] = {{0, 0}, {10004, 1}, {10014, 1}, {10058, 1}, {10060, 1}, {10061, 1}, {11001, 1},
               {11004, 1}, {10050, 2}, {10051, 2}, {10064, 2}, {10065, 2}, {10093, 3},
               {10013, -1}, {10036, -1}, {10042, -1}, {10049, -1}, {10056, -1}, {10057, -1},
               {10054, -1}, {12345, -1}};
  // The mapping reads the thread's last error, so each case sets it first. For example 10060
  // (timed out), 10061 (refused) and 11001 (host not found) all give 1, whereas 10054 (connection
  // reset) and the unknown 12345 give -1.
  for (const Case& c : cases) {
    ws::WSASetLastError(c.error);
    EXPECT_EQ(CBlockingSocket::MapWinSockErrToBlockSockErr(), c.result) << c.error;
  }
  EXPECT_STREQ(CBlockingSocket::ResultName(0), "CBlockingSocket::Socket_Sucess ");
  EXPECT_STREQ(CBlockingSocket::ResultName(1), "CBlockingSocket::Socket_Timeout ");
  EXPECT_STREQ(CBlockingSocket::ResultName(2), "CBlockingSocket::Socket_NetworkError ");
  // The mapping yields 3 for 10093, yet 3 has no name of its own and reads like an unknown code.
  EXPECT_STREQ(CBlockingSocket::ResultName(3), "INVALID_BLOCKSOCKERROR");
  EXPECT_STREQ(CBlockingSocket::ResultName(-1), "CBlockingSocket::Socket_Error ");
  EXPECT_STREQ(CBlockingSocket::ResultName(9), "INVALID_BLOCKSOCKERROR");
}

// ---- download client

TEST(HttpNames, ResultNamesAndMappings) {
  // The index is the result code, so the order of these names is the numbering from 0 to 12. The
  // blank at the end of the first one is part of the expected text.
  const char* names[] = {"QZHTTP_SUCCESS ", "QZHTTP_SockReadFailed", "QZHTTP_ParseHeaderFailed",
                         "QZHTTP_ServerError", "QZHTTP_ServerUrlNotFound", "QZHTTP_ServerTimeOut",
                         "QZHTTP_UserAbort", "QZHTTP_WSAStartupError", "QZHTTP_ParentDirNotExist",
                         "QZHTTP_PermissionDenied", "QZHTTP_NoSpaceLeft", "QZHTTP_FileInUse",
                         "QZHTTP_OutOfMemory"};
  for (int i = 0; i <= 12; ++i) EXPECT_STREQ(QZHTTP::ResultName(i), names[i]);
  EXPECT_STREQ(QZHTTP::ResultName(-1), "QZHTTP_Error");
  EXPECT_STREQ(QZHTTP::ResultName(13), "INVALID_QZHTTPERROR");
  EXPECT_EQ(QZHTTP::MapBlockSockErrToQZHTTPErr(0), 0);
  EXPECT_EQ(QZHTTP::MapBlockSockErrToQZHTTPErr(1), 5);
  // Time-outs (1) and network errors (2) both become 5, the server time-out; a code outside the
  // known ones, such as 42, becomes the general error -1.
  EXPECT_EQ(QZHTTP::MapBlockSockErrToQZHTTPErr(2), 5);
  EXPECT_EQ(QZHTTP::MapBlockSockErrToQZHTTPErr(3), 7);
  EXPECT_EQ(QZHTTP::MapBlockSockErrToQZHTTPErr(-1), -1);
  EXPECT_EQ(QZHTTP::MapBlockSockErrToQZHTTPErr(42), -1);
  EXPECT_EQ(QZHTTP::MapErrnoToQZHTTPResult(0), 0);
  // These are errno values: 2 is a missing path, 12 out of memory, 13 permission denied and 28 a
  // full disk. An I/O error, 5, has no result of its own and gives -1.
  EXPECT_EQ(QZHTTP::MapErrnoToQZHTTPResult(2), 8);
  EXPECT_EQ(QZHTTP::MapErrnoToQZHTTPResult(12), 12);
  EXPECT_EQ(QZHTTP::MapErrnoToQZHTTPResult(13), 9);
  EXPECT_EQ(QZHTTP::MapErrnoToQZHTTPResult(28), 10);
  EXPECT_EQ(QZHTTP::MapErrnoToQZHTTPResult(5), -1);
  EXPECT_EQ(Base64Encode("user:pass"), "dXNlcjpwYXNz");
  // Two bytes leave one "=" of padding and one byte leaves two. For "a", 01100001 is split into
  // 011000 and 01 filled up to 010000, that is 24 and 16, or "YQ".
  EXPECT_EQ(Base64Encode("ab"), "YWI=");
  EXPECT_EQ(Base64Encode("a"), "YQ==");
  EXPECT_EQ(Base64Encode(""), "");
}

// The scheme is matched without regard to case, the host keeps its case, the port defaults to 80
// and the query stays in the path. Refused are a URL without a slash after the host, an empty
// host, text before the scheme, and a port that is empty, above 65535 or followed by other
// characters.
TEST(HttpUrl, ParsesHostPortAndPathAndRefusesOtherSchemes) {
  QZHTTP client;
  struct Case {
    const char* url;
    int32_t result;
    const char* host;
    int port;
    const char* path;
  } cases[] = {
      {"http://example.test/dir/file.exe", 0, "example.test", 80, "/dir/file.exe"},
      {"http://example.test:8080/a?x=1&y=/z", 0, "example.test", 8080, "/a?x=1&y=/z"},
      {"HTTP://Example.test/", 0, "Example.test", 80, "/"},
      {"http://example.test", -1, "", 0, ""},
      {"https://example.test/file", -1, "", 0, ""},
      {"ftp://example.test/file", -1, "", 0, ""},
      {"see http://example.test/file", -1, "", 0, ""},
      {"http://example.test:/file", -1, "", 0, ""},
      {"http://example.test:99999/file", -1, "", 0, ""},
      {"http://example.test:80a/file", -1, "", 0, ""},
      {"http:///file", -1, "", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client.SetURL(c.url), c.result) << c.url;
    // For a refused URL only the result is checked; the host, port and path of its row are not
    // compared.
    if (c.result == 0) {
      EXPECT_EQ(client.host(), c.host);
      EXPECT_EQ(client.port(), c.port);
      EXPECT_EQ(client.path(), c.path);
    }
  }
  // A URL that did not parse is never requested.
  client.SetURL("https://example.test/file");
  int64_t size;
  EXPECT_EQ(client.GetDownloadFileSize(&size), -1);
  // size was declared without a value, so the -1 must have been written by the failing call.
  EXPECT_EQ(size, -1);
}

// Records each progress call and can answer a chosen one with the abort code. Callback is static
// to fit a plain function pointer, so the object itself travels through the user argument.
struct Progress {
  struct Call {
    // total is -1 as long as the size is not known.
    int64_t total, done;
    int32_t status;
    int64_t rate;
  };
  std::vector<Call> calls;
  int abort_at = -1;  // the call number that answers 201
  static int32_t Callback(const char*, int64_t total, int64_t done, int32_t status, int64_t rate,
                          void* user) {
    auto* self = static_cast<Progress*>(user);
    self->calls.push_back({total, done, status, rate});
    // The call has already been added, so size() - 1 is its own number counted from 0. With
    // abort_at 0 the first call aborts; the default -1 matches none. The answer 200 lets the
    // download go on.
    return static_cast<int>(self->calls.size()) - 1 == self->abort_at ? QZHTTP::kAbortAnswer : 200;
  }
};

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = TestDir(); }
  // Downloads `path` of the server into "out.bin"; the result.
  int32_t Get(const std::string& path, Progress* progress = nullptr) {
    client_.SetURL(server_.Url(path));
    // Without a Progress the callback is null too, so the download runs without reports.
    return client_.DoGetIntoFile(Local(), progress ? &Progress::Callback : nullptr, progress, 200,
                                 false, nullptr);
  }
  // One name serves all downloads of a test, so a later Get also shows what becomes of the file an
  // earlier one left.
  std::string Local() const { return (dir_ / "out.bin").string(); }

  // Members are destroyed in reverse order, so the client is gone before the server it talks to.
  HttpTestServer server_;
  QZHTTP client_;
  fs::path dir_;
};

// The expected calls are one with an unknown total, one with the size known and nothing done,
// reports of status 101 while the body arrives, and a last one of status 104 with the full count.
TEST_F(DownloadTest, FetchesAFileWithProgressAndSendsHostField) {
  // The server's hook moves this clock by hand, so the transfer appears to take time without the
  // test waiting for it.
  platform::VirtualClock clock;
  platform::ScopedClock scoped(clock);
  std::string body = Pattern(40000);
  // Time passes while the body trickles in: 300 ms before each piece.
  server_.Route("/msi/instmsiw.exe",
                HttpRoute::Slow(body, 5000, [&clock](size_t) { clock.Advance(300); }));
  Progress progress;
  ASSERT_EQ(Get("/msi/instmsiw.exe", &progress), 0);
  EXPECT_EQ(ReadFile(Local()), body);
  EXPECT_EQ(client_.status(), QZHTTP::kComplete);

  // Four are the two opening calls, at least one report during the transfer and the closing call.
  ASSERT_GE(progress.calls.size(), 4u);
  EXPECT_EQ(progress.calls[0].total, -1);
  EXPECT_EQ(progress.calls[0].status, 100);
  EXPECT_EQ(progress.calls[1].total, 40000);
  EXPECT_EQ(progress.calls[1].done, 0);
  EXPECT_EQ(progress.calls[1].status, 100);
  int64_t last = 0;
  // Skips the two opening calls and the closing one; between them the count must grow with each
  // report.
  for (size_t i = 2; i + 1 < progress.calls.size(); ++i) {
    EXPECT_EQ(progress.calls[i].status, 101);
    EXPECT_GT(progress.calls[i].done, last);
    last = progress.calls[i].done;
  }
  EXPECT_EQ(progress.calls.back().status, 104);
  EXPECT_EQ(progress.calls.back().done, 40000);
  // 2400 ms passed for 40000 bytes: the rate is known by the end.
  EXPECT_GT(progress.calls.back().rate, 0);

  // The size request and the body request, each with the Host field.
  std::vector<std::string> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const std::string& r : requests) {
    // rfind from position 0 can match only at the very start, so this fixes the request line and
    // puts Host directly after it. Host carries the port here because it is not 80.
    EXPECT_EQ(r.rfind("GET /msi/instmsiw.exe HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(server_.port()) + "\r\n", 0), 0u) << r;
    // The empty line at the end of the searched text shows that no further field follows these.
    EXPECT_NE(r.find("User-Agent: Mozilla/1.22 (Windows; U; 32bit)\r\nAccept: */*\r\nAccept: image/gif\r\n"
                     "Accept: image/x-xbitmap\r\nAccept: image/jpeg\r\n\r\n"),
              std::string::npos);
  }
}

// A length is accepted with status 200 or 100, whatever the case of the field name, but only with
// a blank after the colon; a 200 without a usable length gives -1. A 404 and a redirect without a
// Location give 4, other statuses and lines without one give 3. A connection that ends inside the
// header gives 1, and a header that is too long gives 2.
TEST_F(DownloadTest, ResponseStatusAndContentLength) {
  struct Case {
    const char* name;
    std::string raw;
    int32_t result;
    int64_t size;
  } cases[] = {
      {"ok", "HTTP/1.0 200 OK\r\nContent-Length: 1234\r\n\r\n", 0, 1234},
      {"continue", "HTTP/1.1 100 Continue\r\ncontent-length: 5\r\n\r\n", 0, 5},
      {"no blank after colon", "HTTP/1.0 200 OK\r\nContent-Length:1234\r\n\r\n", -1, -1},
      {"no length", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n", -1, -1},
      {"no content", "HTTP/1.0 204 No Content\r\nContent-Length: 0\r\n\r\n", 3, -1},
      {"partial", "HTTP/1.0 206 Partial\r\nContent-Length: 4\r\n\r\n", 3, -1},
      {"missing", "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n", 4, -1},
      {"server error", "HTTP/1.0 500 Oops\r\n\r\n", 3, -1},
      {"no blank", "HTTP/1.0\r\n\r\n", 3, -1},
      {"not http", "garbage\r\n\r\n", 3, -1},
      {"no end of header", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n", 1, -1},
      {"redirect without location", "HTTP/1.0 302 Found\r\nContent-Location: /x\r\n\r\n", 4, -1},
      {"oversized header",
       "HTTP/1.0 200 OK\r\nX-Filler: " + std::string(5000, 'x') + "\r\nContent-Length: 1\r\n\r\n", 2, -1},
  };
  for (const Case& c : cases) {
    server_.Route("/r", HttpRoute::Raw(c.raw));
    client_.SetURL(server_.Url("/r"));
    // 99 is neither a valid answer here nor -1, so a call that left size untouched would be
    // noticed.
    int64_t size = 99;
    EXPECT_EQ(client_.GetDownloadFileSize(&size), c.result) << c.name;
    EXPECT_EQ(size, c.size) << c.name;
  }
}

// Covers a chain of two redirects, the first to a path on the same host and the second to a full
// URL, and then a location that is a bare name.
TEST_F(DownloadTest, FollowsRedirectsWithinHttp) {
  std::string body = Pattern(3000);
  server_.Route("/final.bin", HttpRoute::File(body));
  server_.Route("/start", HttpRoute::Redirect("/middle"));
  // A capitalised field name, and a Content-Location field that must not be taken for it.
  server_.Route("/middle", HttpRoute::Raw("HTTP/1.0 301 Moved\r\nContent-Location: /wrong\r\nLOCATION: " +
                                            server_.Url("/final.bin") + "\r\n\r\n"));
  ASSERT_EQ(Get("/start"), 0);
  EXPECT_EQ(ReadFile(Local()), body);
  // After redirects the client's URL is the one that delivered the file, not the one that was set.
  EXPECT_EQ(client_.url(), server_.Url("/final.bin"));

  // A location without a leading slash is relative to the host, on the same port.
  server_.Route("/rel", HttpRoute::Redirect("final.bin"));
  ASSERT_EQ(Get("/rel"), 0);
  EXPECT_EQ(client_.port(), server_.port());
}

TEST_F(DownloadTest, RedirectLoopsAndOtherSchemesFailWithoutAFile) {
  server_.Route("/loop", HttpRoute::Redirect("/loop"));
  server_.Route("/secure", HttpRoute::Redirect("https://127.0.0.1/x"));
  server_.Route("/ftp", HttpRoute::Redirect("ftp://127.0.0.1/x"));
  Progress progress;
  EXPECT_EQ(Get("/loop", &progress), -1);
  EXPECT_FALSE(fs::exists(Local()));
  EXPECT_EQ(progress.calls.back().status, QZHTTP::kFailed);
  // The first request and kMaxRedirects followed ones reach the server; the next redirect is
  // refused. The loop is met while asking for the size, so no request for the body is added.
  EXPECT_EQ(server_.Requests().size(), static_cast<size_t>(QZHTTP::kMaxRedirects + 1));
  for (const char* path : {"/secure", "/ftp"}) {
    EXPECT_EQ(Get(path), -1) << path;
    EXPECT_FALSE(fs::exists(Local()));
  }
  // Two more than after the loop: each refused scheme costs just the request that returned the
  // redirect.
  EXPECT_EQ(server_.Requests().size(), static_cast<size_t>(QZHTTP::kMaxRedirects + 3));
}

TEST_F(DownloadTest, ShortBodiesAndBadHeadersLeaveNoFile) {
  std::string body = Pattern(10000);
  // Both routes announce 10000 bytes, but one sends 6000 and the other none before the connection
  // ends. The client must notice the missing bytes, as an early close looks like a normal end of
  // data.
  server_.Route("/cut", HttpRoute::Truncated(body, 6000));
  server_.Route("/empty", HttpRoute::Truncated(body, 0));
  // The length stands before the filler, so the failure comes from the size of the header and not
  // from a missing length.
  server_.Route("/big", HttpRoute::Raw("HTTP/1.0 200 OK\r\nContent-Length: 4\r\nX-Filler: " +
                                         std::string(8000, 'y') + "\r\n\r\nbody"));
  // A body longer than its Content-Length: only the announced bytes are the file.
  server_.Route("/long", HttpRoute::Raw("HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nbodyEXTRA"));
  for (const char* path : {"/cut", "/empty"}) {
    Progress progress;
    EXPECT_EQ(Get(path, &progress), QZHTTP::kSockReadFailed) << path;
    EXPECT_FALSE(fs::exists(Local())) << path;
    EXPECT_EQ(progress.calls.back().status, QZHTTP::kFailed);
  }
  EXPECT_EQ(Get("/big"), QZHTTP::kParseHeaderFailed);
  EXPECT_FALSE(fs::exists(Local()));
  EXPECT_EQ(Get("/long"), 0);
  EXPECT_EQ(ReadFile(Local()), "body");
  // A failed download removes what an earlier one left under the same name.
  EXPECT_EQ(Get("/cut"), QZHTTP::kSockReadFailed);
  EXPECT_FALSE(fs::exists(Local()));
}

TEST_F(DownloadTest, AbortsAndLocalFileErrors) {
  server_.Route("/f", HttpRoute::File(Pattern(20000)));
  Progress first;
  first.abort_at = 0;
  EXPECT_EQ(Get("/f", &first), QZHTTP::kUserAbort);
  EXPECT_EQ(client_.status(), QZHTTP::kAborted);
  EXPECT_FALSE(fs::exists(Local()));
  EXPECT_TRUE(server_.Requests().empty());  // aborted before anything was asked

  Progress second;
  // Call 1 is made once the size is known, so the size request has already gone out, but no part
  // of the body has been reported yet.
  second.abort_at = 1;
  EXPECT_EQ(Get("/f", &second), QZHTTP::kUserAbort);
  EXPECT_FALSE(fs::exists(Local()));

  client_.SetURL(server_.Url("/f"));
  // Neither "no" nor "such" is created beforehand, and the download does not create missing
  // folders itself.
  EXPECT_EQ(client_.DoGetIntoFile((dir_ / "no" / "such" / "out.bin").string(), nullptr, nullptr,
                                  200, false, nullptr),
            QZHTTP::kParentDirNotExist);
}

TEST_F(DownloadTest, AbortDuringTheBody) {
  platform::VirtualClock clock;
  platform::ScopedClock scoped(clock);
  // 30000 bytes in pieces of 3000 make 10 pieces, with 250 ms passing before each, so enough time
  // goes by for a report before the body is complete.
  server_.Route("/slow", HttpRoute::Slow(Pattern(30000), 3000, [&clock](size_t) { clock.Advance(250); }));
  Progress progress;
  progress.abort_at = 2;  // the first report during the transfer
  EXPECT_EQ(Get("/slow", &progress), QZHTTP::kUserAbort);
  // The report that answered with the abort code stays the last call; no closing call follows an
  // abort.
  EXPECT_EQ(progress.calls.back().status, 101);
  EXPECT_FALSE(fs::exists(Local()));
}

TEST_F(DownloadTest, ServerThatDoesNotAnswerTimesOut) {
  server_.Route("/hold", HttpRoute::Hold("x"));
  // The route answers only after Release, so with a time-out of 0 the wait for the response must
  // run out.
  client_.SetTimeout(0);
  EXPECT_EQ(Get("/hold"), QZHTTP::kServerTimeOut);
  EXPECT_FALSE(fs::exists(Local()));
  // Ends the wait in the server's thread, which handles one connection at a time.
  server_.Release();
  // A refused connection is a time-out too.
  uint16_t closed_port;
  { HttpTestServer gone(0); closed_port = gone.port(); }
  client_.SetTimeout(5);
  client_.SetURL("http://127.0.0.1:" + std::to_string(closed_port) + "/x");
  int64_t size;
  EXPECT_EQ(client_.GetDownloadFileSize(&size), QZHTTP::kServerTimeOut);
}

TEST_F(DownloadTest, AsynchronousDownloadSignalsItsEvent) {
  std::string body = Pattern(12345);
  server_.Route("/a", HttpRoute::File(body));
  client_.SetURL(server_.Url("/a"));
  platform::win32::HANDLE event = nullptr;
  // In asynchronous mode 0 says only that the download was started. Its outcome is read from
  // result() and status(), and only after the event has been signaled; that is why the download of
  // /gone below also starts with 0.
  ASSERT_EQ(client_.DoGetIntoFile(Local(), nullptr, nullptr, 200, true, &event), 0);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(platform::win32::WaitForSingleObject(event, platform::win32::INFINITE), platform::win32::WAIT_OBJECT_0);
  // The handle is the caller's to close; the next download stores a new one in the same variable.
  platform::win32::CloseHandle(event);
  EXPECT_EQ(client_.result(), 0);
  EXPECT_EQ(ReadFile(Local()), body);

  // A failed asynchronous download signals too, with its result kept.
  server_.Route("/gone", HttpRoute::Status("HTTP/1.0 404 Gone"));
  client_.SetURL(server_.Url("/gone"));
  ASSERT_EQ(client_.DoGetIntoFile(Local() + ".2", nullptr, nullptr, 200, true, &event), 0);
  EXPECT_EQ(platform::win32::WaitForSingleObject(event, platform::win32::INFINITE), platform::win32::WAIT_OBJECT_0);
  platform::win32::CloseHandle(event);
  EXPECT_EQ(client_.result(), QZHTTP::kServerUrlNotFound);
  EXPECT_EQ(client_.status(), QZHTTP::kFailed);
  EXPECT_FALSE(fs::exists(Local() + ".2"));
}

TEST_F(DownloadTest, ProxyRequestCarriesTheFullUrlAndAuthorization) {
  // The server finds a route by the request's target exactly as sent, and a proxy is asked for the
  // full URL, so that URL is the key.
  server_.Route("http://example.test/pkg.exe", HttpRoute::File("pkg"));
  client_.SetProxy("127.0.0.1", server_.port(), "user", "pass");
  client_.SetURL("http://example.test/pkg.exe");
  ASSERT_EQ(client_.DoGetIntoFile(Local(), nullptr, nullptr, 200, false, nullptr), 0);
  EXPECT_EQ(ReadFile(Local()), "pkg");
  std::string r = server_.Requests().at(0);
  // Host names the target and not the proxy, without a port because the URL uses the default one.
  // The credentials are the Base64 form of "user:pass".
  EXPECT_EQ(r.rfind("GET http://example.test/pkg.exe HTTP/1.0\r\nHost: example.test\r\n"
                    "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n", 0), 0u) << r;
}

TEST(HttpStartup, FailedSocketStartupFailsEveryDownload) {
  ws::SetStartupFault(10091, 2);
  {
    // The inner block ends this client before the fault is cleared, so the client made further
    // down starts afresh.
    QZHTTP client;
    EXPECT_EQ(client.SetURL("http://127.0.0.1/x"), -1);
    int64_t size;
    // The failed startup is reported in preference to the URL that was refused, which alone would
    // give -1.
    EXPECT_EQ(client.GetDownloadFileSize(&size), QZHTTP::kWSAStartupError);
    EXPECT_EQ(client.DoGetIntoFile((TestDir() / "x").string(), nullptr, nullptr, 200, false, nullptr),
              QZHTTP::kWSAStartupError);
  }
  ws::SetStartupFault(0, 0);
  // One failed version is tried again with 1.0.
  ws::SetStartupFault(ws::WSAVERNOTSUPPORTED, 1);
  QZHTTP client;
  EXPECT_EQ(client.SetURL("http://127.0.0.1/x"), 0);
}

}  // namespace
}  // namespace setup
