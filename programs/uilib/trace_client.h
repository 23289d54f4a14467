// The client of the trace service: each function sends one device-control request to
// "\\.\KWDIAGV" and answers what the service returned. Without the service every call answers
// 0 (or writes nothing) and the caller goes on.
#pragma once

#include <cstdint>
#include <string>

namespace uilib {

inline constexpr const char* kTraceDevice = "\\\\.\\KWDIAGV";
// The device-control code of request n (0 to 20).
constexpr uint32_t DiagRequestCode(uint32_t n) { return 0x222000 + 4 * n; }

// Sends request n with `buffer` as input and output (raised to 16 bytes when shorter: the
// buffer must hold 16); the bytes returned, 0 on failure. The device is opened on first use
// and kept for the process; a failed open is retried by the next call.
uint32_t DiagDevControl(uint32_t n, uint8_t* buffer, uint32_t length);
void DiagDevClose();

uint32_t DiagDevGetVersion();
uint32_t DiagDevGetChangeCount();
// The id of window `index` (0: no more); its name (name_length bytes) is copied to `name` only
// when one is given and name_length is above 16; name_length is cut to 50.
uint32_t DiagDevEnumWindow(uint32_t index, char* name, uint32_t name_length);
uint32_t DiagDevOpenReader(uint32_t window);
uint32_t DiagDevCloseReader(uint32_t reader);
// Words 1 to 3 of the answer into a, b and c (each may be null; all 0 on failure); word 0.
uint32_t DiagDevGetReaderState(uint32_t reader, uint32_t* a, uint32_t* b, uint32_t* c);
// The line's text into `buffer` (length bytes); the bytes returned.
uint32_t DiagDevReadLine(uint32_t reader, uint32_t line, uint32_t offset, char* buffer, uint32_t length);
uint32_t DiagDevOpenWindow(const char* name);
uint32_t DiagDevReleaseWindow(uint32_t window);
uint32_t DiagDevKeepLastLines(uint32_t window, uint32_t count);
void DiagDevWriteString(uint32_t window, const char* text);
uint32_t DiagDevWriteChar(uint32_t window, uint32_t character);
uint32_t DiagDevWriteHex8(uint32_t window, uint32_t value);
uint32_t DiagDevWriteHex16(uint32_t window, uint32_t value);
uint32_t DiagDevWriteHex32(uint32_t window, uint32_t value);
uint32_t DiagDevWriteDecimal(uint32_t window, uint32_t value);
void DiagDevWriteWideString(uint32_t window, const char16_t* text);
uint32_t DiagDevWriteWideChar(uint32_t window, uint32_t character);
// Formats (at most 1024 characters) and writes the text.
void DiagDevPrintf(uint32_t window, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A trace window for the process: opened once, lines stamped with the local time.
void OpenTraceLog(const char* name);
void TraceLine(const char* text);
void CloseTraceLog();

}  // namespace uilib
