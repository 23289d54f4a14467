// The running machine's socket: requests and the client's side.
#include "platform/machine/running.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/core/bytes.h"

extern char** environ;

namespace platform::machine {

// WithSocketAddress spells "machine.sock" again for long paths, so the two names must stay the
// same.
std::string MachineSocketPath(const std::string& folder) { return folder + "/machine.sock"; }
std::string MachineLogPath(const std::string& folder) { return folder + "/machine.log"; }

namespace {

// A field must not contain a NUL itself, or the reader would see two fields.
void PutField(std::string* out, const std::string& field) {
  out->append(field);
  out->push_back('\0');
}

// The next NUL-ended field of `bytes` from `*at`.
bool NextField(std::string_view bytes, size_t* at, std::string* field) {
  // An unterminated field is refused and `*at` stays put, so a request cut short cannot pass as a
  // whole one. An empty field is valid.
  const size_t end = bytes.find('\0', *at);
  if (end == std::string_view::npos) return false;
  field->assign(bytes.substr(*at, end - *at));
  *at = end + 1;
  return true;
}

bool NextCount(std::string_view bytes, size_t* at, size_t* count) {
  std::string word;
  // Digits only, and at most seven of them, keep the value within 9999999, so std::stoul cannot
  // throw. "-1" and "99999999" are both refused.
  if (!NextField(bytes, at, &word) || word.empty() || word.size() > 7 ||
      word.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *count = std::stoul(word);
  return true;
}

// The socket of the sending side for the signal handler.
volatile sig_atomic_t g_socket = -1;

// Runs inside a signal handler, so it keeps to write, which is async-signal-safe, and restores
// errno for the code it interrupted.
void ForwardSignal(int signal_number) {
  const char byte = signal_number == SIGINT ? 'C' : 'T';
  const int saved = errno;
  if (g_socket >= 0) (void)!::write(g_socket, &byte, 1);
  errno = saved;
}

// Calls `call` (connect or bind) with the address of the socket in `folder`.
template <typename Call>
int WithSocketAddress(const std::string& folder, Call call) {
  std::string path = MachineSocketPath(folder);
  int dir = -1;
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // The path needs room for its NUL too, so a length equal to the array's size is already too
  // long.
  if (path.size() >= sizeof address.sun_path) {
    dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
    // With descriptor 7 this is "/proc/self/fd/7/machine.sock", 28 characters however deep the
    // folder lies.
    path = "/proc/self/fd/" + std::to_string(dir) + "/machine.sock";
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int result = call(reinterpret_cast<sockaddr*>(&address), static_cast<socklen_t>(sizeof address));
  const int saved = errno;
  // The descriptor must stay open until the call has resolved the path through it. Closing it may
  // change errno, which callers report, hence the saved copy.
  if (dir >= 0) ::close(dir);
  errno = saved;
  return result;
}

// send may take only part of the data, so the rest is sent in further rounds. MSG_NOSIGNAL turns a
// vanished peer into a false result instead of a SIGPIPE.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int ConnectMachineSocket(int s, const std::string& folder) {
  return WithSocketAddress(folder, [s](sockaddr* a, socklen_t size) { return ::connect(s, a, size); });
}

int BindMachineSocket(int s, const std::string& folder) {
  return WithSocketAddress(folder, [s](sockaddr* a, socklen_t size) { return ::bind(s, a, size); });
}

// The order must match DecodeRequest. Each list follows its count, so empty strings in it are
// kept: the arguments "winsh" and "" become "2\0winsh\0\0".
std::string EncodeRequest(const MachineRequest& r) {
  std::string out;
  PutField(&out, r.kind);
  PutField(&out, r.program);
  PutField(&out, r.folder);
  PutField(&out, r.terminal ? "1" : "0");
  PutField(&out, std::to_string(r.args.size()));
  for (const std::string& a : r.args) PutField(&out, a);
  PutField(&out, std::to_string(r.env.size()));
  for (const std::string& e : r.env) PutField(&out, e);
  return out;
}

// On false, `r` may be partly filled and must not be used.
bool DecodeRequest(std::string_view bytes, MachineRequest* r) {
  size_t at = 0, count = 0;
  std::string terminal;
  if (!NextField(bytes, &at, &r->kind) || !NextField(bytes, &at, &r->program) ||
      !NextField(bytes, &at, &r->folder) || !NextField(bytes, &at, &terminal) || !NextCount(bytes, &at, &count))
    return false;
  r->terminal = terminal == "1";
  r->args.assign(count, {});
  for (std::string& a : r->args)
    if (!NextField(bytes, &at, &a)) return false;
  if (!NextCount(bytes, &at, &count)) return false;
  r->env.assign(count, {});
  for (std::string& e : r->env)
    if (!NextField(bytes, &at, &e)) return false;
  // Bytes left over after the last entry make the request malformed.
  return at == bytes.size();
}

bool AttachDisabled() {
  const char* v = std::getenv("QUILLON_NO_ATTACH");
  // Only the exact value "1" counts; "0" or "yes" leaves attaching on.
  return v != nullptr && std::strcmp(v, "1") == 0;
}

MachineRequest RequestFromProcess(const std::string& kind, const std::string& program, int argc, char** argv) {
  MachineRequest r;
  r.kind = kind;
  r.program = program;
  // The error code overload keeps a deleted current folder from throwing.
  std::error_code ec;
  r.folder = std::filesystem::current_path(ec).string();
  r.terminal = ::isatty(STDOUT_FILENO) != 0;
  r.args.assign(argv, argv + argc);
  for (char** e = environ; e && *e; ++e) r.env.emplace_back(*e);
  return r;
}

// Blocks without a time limit until the answer or the end of the connection. The signal handlers
// and g_socket belong to the whole process, so only one call may run at a time.
AttachResult RunOnMachine(const std::string& folder, const MachineRequest& request, const int fds[3],
                          uint32_t* exit_code, std::string* error) {
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    *error = std::string("cannot make a socket: ") + std::strerror(errno);
    return AttachResult::kFailed;
  }
  if (ConnectMachineSocket(s, folder) != 0) {
    // No socket, or one that nobody listens on (a machine that was killed): none runs.
    ::close(s);
    // `error` and `exit_code` are left untouched here.
    return AttachResult::kNotRunning;
  }
  const std::string body = EncodeRequest(request);
  std::string message(4, '\0');
  Put32(message.data(), 0, static_cast<uint32_t>(body.size()));
  message += body;
  // The descriptors travel with the first byte.
  char control[CMSG_SPACE(3 * sizeof(int))] = {};
  // Just one byte goes out with the descriptors, because the machine's first recvmsg takes one
  // byte. For a body of 50 bytes the message has 54, and WriteAll sends the other 53.
  iovec first = {message.data(), 1};
  msghdr header = {};
  header.msg_iov = &first;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&header);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(3 * sizeof(int));
  std::memcpy(CMSG_DATA(c), fds, 3 * sizeof(int));
  ssize_t sent;
  do sent = ::sendmsg(s, &header, MSG_NOSIGNAL);
  while (sent < 0 && errno == EINTR);
  if (sent != 1 || !WriteAll(s, message.data() + 1, message.size() - 1)) {
    *error = "the running machine did not take the request";
    ::close(s);
    return AttachResult::kFailed;
  }
  // Ctrl+C and SIGTERM go to the program's console in the machine.
  g_socket = s;
  struct sigaction forward = {}, old_int = {}, old_term = {};
  forward.sa_handler = ForwardSignal;
  sigemptyset(&forward.sa_mask);
  // SA_RESTART lets the blocked read below carry on after a signal has been forwarded.
  forward.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &forward, &old_int);
  ::sigaction(SIGTERM, &forward, &old_term);
  uint8_t answer[5];
  size_t have = 0;
  // A stream may deliver the five bytes in pieces. A read of zero means the machine closed the
  // connection.
  while (have < sizeof answer) {
    const ssize_t n = ::read(s, answer + have, sizeof answer - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);
  // Cleared only after the old handlers are back and before the socket closes, so ForwardSignal
  // does not write to a descriptor number that is closed or reused.
  g_socket = -1;
  ::close(s);
  if (have != sizeof answer || answer[0] != 'E') {
    *error = "the running machine ended before the program did (its log: " + MachineLogPath(folder) + ")";
    return AttachResult::kFailed;
  }
  *exit_code = Get32(answer, 1);
  return AttachResult::kRan;
}

}  // namespace platform::machine
