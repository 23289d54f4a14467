// winsh: the small command shell that stands in for any program a person uses on a drive
// letter. One command per invocation, through the Win32 calls:
//   copy SRC DST   either side a host path or a drive path (X:\dir\file, or X:file in the
//                  drive's root); a DST that is a directory receives the file under its own
//                  name; a SRC with wildcards copies the files it names
//   type FILE      writes the file to standard output (read through views of the file mapped
//                  into memory)
//   dir [/a] [PATH]  lists a directory (or the files a pattern matches), hidden and system
//                  files only with /a, and the free space
//   md DIR, rd DIR, del FILE, ren FILE NEWNAME, vol X:
//   help, --help   the usage
// Each answers 0 on success and 1 with the system's error text on failure.
#pragma once

#include <cstdio>

namespace platform::winsh {

int RunCommand(int argc, char** argv, std::FILE* out, std::FILE* err);
// Whether the command line asks only for the usage (no command, help, --help, -h, /?): it is
// answered without a machine.
bool AsksForUsage(int argc, char** argv);

}  // namespace platform::winsh
