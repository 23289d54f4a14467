// The running machine's socket: how a program reaches a machine that `quillon-machine start`
// keeps running, instead of booting one of its own.
//
// The machine listens on the Unix socket "machine.sock" in its folder (owner only; a peer of
// another user is refused). A client sends one request: a 32-bit little-endian length, then the
// fields, each ended by a NUL: the request's kind ("run", "stop", "status", "insert", "eject"),
// the program's name, the current folder, "1" when standard output is a terminal, the number of
// arguments and the arguments (the program's own name first), the number of environment
// entries and the entries. The client's standard input, output and error travel with the first
// byte (SCM_RIGHTS). While the request runs the client may send one byte at a time: 'C' for
// Ctrl+C, 'B' for Ctrl+Break, 'T' for the console's close. The machine answers 'E' and the
// request's 32-bit exit code (little-endian) when it has ended; a client that goes away ends
// its request's console with a close event.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::machine {

struct MachineRequest {
  std::string kind;  // "run", "stop", "status", "insert", "eject"
  std::string program;
  std::string folder;  // the client's current folder
  bool terminal = false;
  std::vector<std::string> args;
  std::vector<std::string> env;
};

inline constexpr uint32_t kMaxRequestBytes = 1u << 20;

std::string MachineSocketPath(const std::string& folder);
std::string MachineLogPath(const std::string& folder);

// Connects `s` to the socket in `folder` (bind: makes it there). A path longer than a socket
// address holds is reached through the folder's descriptor. Answers the call's result (errno set).
int ConnectMachineSocket(int s, const std::string& folder);
int BindMachineSocket(int s, const std::string& folder);

// The request's bytes after the length, and back; false for a malformed request.
std::string EncodeRequest(const MachineRequest& request);
bool DecodeRequest(std::string_view bytes, MachineRequest* request);

// Whether QUILLON_NO_ATTACH=1 keeps programs from attaching to a running machine.
bool AttachDisabled();

enum class AttachResult { kRan, kNotRunning, kFailed };
// Sends `request` with the descriptors `fds` (standard input, output, error) to the machine
// running in `folder` and waits for its exit code, passing Ctrl+C (SIGINT) and SIGTERM on.
// kNotRunning when no machine listens there; kFailed (with a message) when the machine did not
// answer with an exit code.
AttachResult RunOnMachine(const std::string& folder, const MachineRequest& request, const int fds[3],
                          uint32_t* exit_code, std::string* error);

// A request for this process: its current folder, environment and whether stdout is a terminal.
MachineRequest RequestFromProcess(const std::string& kind, const std::string& program, int argc, char** argv);

}  // namespace platform::machine
