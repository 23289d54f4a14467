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
  RuntimeContext() : context_(runtime::ThreadCreateSystemContext(&buffer_)) {}
  ~RuntimeContext() { runtime::ThreadDestroySystemContext(context_); }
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
    instance_ = this;
    table_.version = 3;
    table_.open_window = [](const char* name) -> DiagWindow {
      auto& d = *instance_;
      d.names_.push_back(name ? name : "");
      d.text_.emplace_back();
      return static_cast<DiagWindow>(d.names_.size());
    };
    table_.release_window = [](DiagWindow) -> uint32_t { return 0; };
    table_.keep_lines = [](DiagWindow, uint32_t) -> uint32_t { return 0; };
    table_.write_string = [](DiagWindow w, const char* s) -> uint32_t {
      instance_->Text(w) += s ? s : "";
      return 0;
    };
    table_.write_char = [](DiagWindow w, uint32_t c) -> uint32_t {
      instance_->Text(w) += static_cast<char>(c);
      return 0;
    };
    table_.write_hex8 = [](DiagWindow w, uint32_t v) -> uint32_t { return Hex(w, v & 0xff, 2); };
    table_.write_hex16 = [](DiagWindow w, uint32_t v) -> uint32_t { return Hex(w, v & 0xffff, 4); };
    table_.write_hex32 = [](DiagWindow w, uint32_t v) -> uint32_t { return Hex(w, v, 8); };
    table_.write_decimal = [](DiagWindow w, int32_t v) -> uint32_t {
      instance_->Text(w) += std::to_string(v);
      return 0;
    };
    table_.write_wide_string = [](DiagWindow w, const char16_t* s) -> uint32_t {
      for (; s && *s; ++s) instance_->Text(w) += *s < 128 ? static_cast<char>(*s) : '_';
      return 0;
    };
    table_.write_wide_char = [](DiagWindow w, char16_t c) -> uint32_t {
      instance_->Text(w) += c < 128 ? static_cast<char>(c) : '_';
      return 0;
    };
  }
  ~FakeDiag() {
    Unpublish();
    instance_ = nullptr;
  }
  void Publish() {
    SetDiagTableLookup([](const char* name) -> const DiagInterface* {
      return std::string(name) == kDiagTableName && instance_ ? &instance_->table_ : nullptr;
    });
  }
  void Unpublish() {
    SetDiagTableLookup(nullptr);
    DiagUnbind();
  }
  DiagInterface& table() { return table_; }
  std::string& Text(DiagWindow w) {
    static std::string none;
    if (w == 0 || w > text_.size()) return none;
    return text_[w - 1];
  }
  const std::vector<std::string>& names() const { return names_; }

 private:
  static uint32_t Hex(DiagWindow w, uint32_t v, int digits) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%0*X", digits, v);
    instance_->Text(w) += buffer;
    return 0;
  }
  static inline FakeDiag* instance_ = nullptr;
  DiagInterface table_{};
  std::vector<std::string> names_;
  std::vector<std::string> text_;
};

inline std::u16string U(const char* s) {
  std::u16string out;
  for (; *s; ++s) out += static_cast<char16_t>(static_cast<unsigned char>(*s));
  return out;
}

}  // namespace udf::test
