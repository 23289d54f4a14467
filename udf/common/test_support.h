// Test helpers of the UDF library: a trace service that records what each window receives, and
// UTF-16 conveniences.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "runtime/thread.h"
#include "udf/common/trace.h"

namespace udf::test {

// Runs the scope as a runtime thread (the namespace lock is a runtime semaphore).
class RuntimeContext {
 public:
  // buffer_ is declared before context_, so it is already constructed when its address is passed
  // here.
  RuntimeContext() : context_(runtime::ThreadCreateSystemContext(&buffer_)) {}
  ~RuntimeContext() { runtime::ThreadDestroySystemContext(context_); }
  // A copy would hold the same context pointer and destroy the context twice.
  RuntimeContext(const RuntimeContext&) = delete;
  RuntimeContext& operator=(const RuntimeContext&) = delete;

 private:
  runtime::SystemContextBuffer buffer_;
  runtime::THREAD_CONTEXT* context_;
};

// A stand-in trace service: windows by name, text appended per window.
class FakeDiag {
 public:
  FakeDiag() {
    // The lambdas below capture nothing and reach the object through this pointer, so only one
    // FakeDiag can be in use at a time.
    instance_ = this;
    table_.version = 3;
    table_.OpenWindow = [](const char* name) -> DiagWindow {
      auto& d = *instance_;
      d.names_.push_back(name ? name : "");
      d.text_.emplace_back();
      // Handles start at 1: the first window gets 1 and its text is text_[0]. That leaves 0 for no
      // window.
      return static_cast<DiagWindow>(d.names_.size());
    };
    table_.ReleaseWindow = [](DiagWindow) {};
    table_.KeepLines = [](DiagWindow, uint32_t) {};
    table_.WriteString = [](DiagWindow w, const char* s) { instance_->Text(w) += s ? s : ""; };
    table_.WriteChar = [](DiagWindow w, int c) { instance_->Text(w) += static_cast<char>(c); };
    table_.WriteHex8 = [](DiagWindow w, uint32_t v) { Hex(w, v & 0xff, 2); };
    table_.WriteHex16 = [](DiagWindow w, uint32_t v) { Hex(w, v & 0xffff, 4); };
    table_.WriteHex32 = [](DiagWindow w, uint32_t v) { Hex(w, v, 8); };
    table_.WriteDecimal = [](DiagWindow w, int32_t v) { instance_->Text(w) += std::to_string(v); };
    table_.WriteWideString = [](DiagWindow w, const char16_t* s) {
      // Units of 128 and above become '_', so a surrogate pair is recorded as two underscores.
      for (; s && *s; ++s) instance_->Text(w) += *s < 128 ? static_cast<char>(*s) : '_';
    };
    table_.WriteWideChar = [](DiagWindow w, char16_t c) {
      instance_->Text(w) += c < 128 ? static_cast<char>(c) : '_';
    };
  }
  ~FakeDiag() {
    // The lookup and the binding go before instance_ is cleared, because the table's write
    // functions dereference it without a check.
    SetDiagTableLookup(nullptr);
    DiagUnbind();
    instance_ = nullptr;
  }
  void Publish() {
    SetDiagTableLookup([](const char* name) -> const DiagInterface* {
      return std::string(name) == kDiagTableName && instance_ ? &instance_->table_ : nullptr;
    });
  }
  // Nothing is published: the lookup finds no table.
  void Unpublish() {
    SetDiagTableLookup([](const char*) -> const DiagInterface* { return nullptr; });
    DiagUnbind();
  }
  DiagInterface& table() { return table_; }
  // An unknown handle yields a shared string that belongs to no window, so such a write changes no
  // recorded text.
  std::string& Text(DiagWindow w) {
    static std::string none;
    if (w == 0 || w > text_.size()) return none;
    return text_[w - 1];
  }
  const std::vector<std::string>& names() const { return names_; }

 private:
  // The width is only a minimum, which is why callers mask the value first: 0x123 at width 2 would
  // print three digits, while 0x5 prints 05.
  static void Hex(DiagWindow w, uint32_t v, int digits) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%0*X", digits, v);
    instance_->Text(w) += buffer;
  }
  static inline FakeDiag* instance_ = nullptr;
  DiagInterface table_{};
  std::vector<std::string> names_;
  std::vector<std::string> text_;
};

inline std::u16string U(const char* s) {
  std::u16string out;
  // Going through unsigned char prevents sign extension where char is signed: byte 0xE9 becomes
  // 0x00E9 and not 0xFFE9.
  for (; *s; ++s) out += static_cast<char16_t>(static_cast<unsigned char>(*s));
  return out;
}

}  // namespace udf::test
