// The small routines the setup flow shares: the quote-aware tokenizer, token replacement in
// message texts, version records, the Windows Uninstall registry, waiting for child processes
// with restart detection, temporary folders and their removal, deletion at the next restart,
// privileges, platform and code-page queries, and the catalog text and message box the
// messages use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32/system.h"

namespace setup {

namespace w32 = platform::win32;

// Blanks (spaces and tabs) trimmed from both ends, the start or the end.
std::string TrimBlanks(const std::string& text);
std::string TrimLeft(const std::string& text);
std::string TrimRight(const std::string& text);

struct VersionQuad {
  uint16_t major = 0, minor = 0, build = 0, revision = 0;
  bool operator==(const VersionQuad&) const = default;
};

// Takes one token from the front of `text`, which loses what was taken. `separator` null means
// ","; with `strip_quotes` quoted stretches lose their quotes, a doubled quote after a quoted
// stretch stands for one quote, and text after a quoted stretch (but the separator) fails.
// 1 token taken, 0 failed (an unterminated quote, or quotes out of place).
int NextToken(std::string* text, std::string* token, const char* separator, bool strip_quotes);

// Replaces every occurrence of each item's token name (the text before its first comma) by the
// item's value (the rest). A value that holds its own name is replaced once per occurrence of
// the name in the text as given, never again inside what it put there.
void ReplaceTokens(const std::vector<std::string>& tokens, std::string* text);

// "" gives 0; a leading "-" negates; any other character than a digit fails.
int ParseSignedDecimal(const std::string& text, int32_t* value);
// Four parts, each a decimal number (past 65535 fails) or one letter (a-z, A-Z as 0 to 25),
// separated by single dots; the text must begin with a digit; any other character ends it.
int ParseVersion(const std::string& text, VersionQuad* version);
int CompareVersions(const VersionQuad& a, const VersionQuad& b);

// The Uninstall entry of `name` under HKEY_LOCAL_MACHINE, else HKEY_CURRENT_USER.
bool FindUninstallEntry(const std::string& name, std::string* display_name, std::string* uninstall_command);
bool GetInstalledVersion(const std::string& name, VersionQuad* version);

// Waits for a child process (and the shutdown-notice event when there is one). 1 when a restart
// was detected (exit code 1641, 3010 or 0x70669, the event, or with `five_second_check` the event
// within five seconds), 0 when not. A failing exit code is stored in `exit_code`; without a
// slot it is thrown as a ProcessExitCode.
int WaitForProcess(w32::HANDLE process, w32::HANDLE shutdown_event, bool five_second_check,
                   uint32_t* exit_code);
// The exit code of a child process that ends the run (thrown by WaitForProcess without a slot).
struct ProcessExitCode {
  uint32_t code;
};

// Makes "<temp>QIESxxxx\" (at most 99 names tried); the folder ends with a separator.
bool MakeTempFolder(std::string* folder);
// Empties and removes a folder (given with a trailing separator); what cannot go now is
// scheduled for deletion at the next restart.
void DeleteFolderTree(const std::string& folder);
void LogForDeletion(const std::string& path);

bool EnableShutdownPrivilege();
// True when the user may install: an administrator on Windows NT, anyone on Windows 9x.
bool CheckPrivileges();
// The function `function` of `library`, loaded by name (and left loaded); null when either is
// missing or empty.
w32::FARPROC GetProcAddressByName(const std::string& library, const std::string& function);

// The platform of GetVersionEx (1 Windows 9x, 2 Windows NT), asked once.
bool IsWindows9x();
bool IsWindowsNT();
// Forgets the platform answer (tests that change the machine's personality).
void ResetPlatformQuery();

// Code pages of the user's and the system's locale; 0 when they cannot be read.
uint32_t GetUserAnsiCodePage();
uint32_t GetUserOemCodePage();
uint32_t GetSystemOemCodePage();
// ToWide: the user's ANSI code page; ToWide2 and ToNarrow: the system's OEM code page. False
// when the text does not convert.
bool ToWide(const std::string& text, std::u16string* out);
bool ToWide2(const std::string& text, std::u16string* out);
bool ToNarrow(const std::u16string& text, std::string* out);

// The catalog text of a message number in the current language (InitLanguage first).
bool GetCatalogText(uint32_t id, std::string* text);
// The setup message box; the button pressed.
int SetupMessageBox(w32::HANDLE owner, const std::string& text, const std::string& caption, uint32_t style);

// Replaces the value of every NAME=VALUE word of a text by "****" (command lines carry
// properties such as passwords and product keys).
std::string MaskPropertyValues(const std::string& text);

}  // namespace setup
