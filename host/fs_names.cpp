// Name handling of the file-system driver.
#include "host/fs_names.h"

#include <vector>

#include "host/names.h"

namespace host {

// Splits, upper-cases, checks and matches counted wide names. The two views SplitVersion returns
// point into the caller's text, which must outlive them; UpcaseName builds a new string from them.
// IsNameInExpression picks one kind of comparison from the flags and leaves wildcards to
// NameMatchesExpression, which follows all reachable expression positions together instead of
// backtracking.
VersionedName SplitVersion(std::u16string_view name) {
  size_t semi = name.find(u';');
  if (semi == std::u16string_view::npos) return {name, {}};
  return {name.substr(0, semi), name.substr(semi + 1)};
}

std::u16string UpcaseName(std::u16string_view name) {
  VersionedName parts = SplitVersion(name);
  std::u16string out;
  out.reserve(name.size());
  for (char16_t c : parts.name) out += UpcaseChar(c);
  // The second test keeps a final ';': "a;" has an empty version but must become "A;", not "A".
  if (parts.version.size() != 0 || name.find(u';') != std::u16string_view::npos) {
    out += u';';
    for (char16_t c : parts.version) out += UpcaseChar(c);
  }
  return out;
}

namespace {

bool FatLegalChar(char16_t c) {
  if (c < 0x20 || c > 0x7E) return false;
  switch (c) {
    case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
    case '+': case ',': case ';': case '=': case '[': case ']':
      return false;
    default:
      return true;
  }
}

}  // namespace

bool IsLegal8dot3Name(std::u16string_view name) {
  if (name.empty() || name.size() > 12) return false;
  if (name.back() == u'.') name.remove_suffix(1);
  if (name.empty()) return false;
  size_t dot = std::u16string_view::npos;
  for (size_t i = 0; i < name.size(); ++i) {
    char16_t c = name[i];
    if (c == u' ') return false;
    if (c == u'.') {
      // The index equals the length of the base, so a dot at 8 follows eight characters and is
      // allowed. A second dot or a leading one is refused.
      if (dot != std::u16string_view::npos || i > 8 || i == 0) return false;
      dot = i;
      continue;
    }
    if (!FatLegalChar(c)) return false;
  }
  size_t base = dot == std::u16string_view::npos ? name.size() : dot;
  size_t ext = dot == std::u16string_view::npos ? 0 : name.size() - dot - 1;
  // The base is checked again because a name without a dot can get here with up to twelve
  // characters.
  return base <= 8 && ext <= 3;
}

bool NameMatchesExpression(std::u16string_view expr, std::u16string_view name, bool ignore_case) {
  const size_t n = expr.size();
  const size_t last_dot = name.rfind(u'.');
  auto same = [&](char16_t a, char16_t b) {
    return ignore_case ? UpcaseChar(a) == UpcaseChar(b) : a == b;
  };
  // The expression positions reachable without consuming a character, given what comes next.
  auto close = [&](std::vector<bool>& states, bool at_end, char16_t next) {
    // Going upwards lets a position opened here be looked at in the same pass, so a run such as
    // "**" is skipped at once.
    for (size_t i = 0; i < n; ++i) {
      if (!states[i]) continue;
      char16_t e = expr[i];
      bool skip = e == u'*' || e == u'<' || (e == u'>' && (at_end || next == u'.')) ||
                  (e == u'"' && at_end);
      if (skip) states[i + 1] = true;
    }
  };
  // State i means the first i expression characters are used up, so the name matches if state n is
  // set at the end.
  std::vector<bool> states(n + 1, false);
  states[0] = true;
  close(states, name.empty(), name.empty() ? 0 : name[0]);
  for (size_t k = 0; k < name.size(); ++k) {
    char16_t c = name[k];
    std::vector<bool> next(n + 1, false);
    bool any = false;
    for (size_t i = 0; i < n; ++i) {
      if (!states[i]) continue;
      char16_t e = expr[i];
      size_t to = n + 1;  // none
      if (e == u'*') {
        to = i;
      } else if (e == u'<') {
        // '<' takes any character but the final dot: in "a.b.txt" it can cover "a.b" and leaves
        // ".txt" to the rest of the expression.
        if (!(c == u'.' && k == last_dot)) to = i;
      } else if (e == u'?') {
        to = i + 1;
      } else if (e == u'>') {
        if (c != u'.') to = i + 1;
      } else if (e == u'"') {
        if (c == u'.') to = i + 1;
      } else if (same(e, c)) {
        to = i + 1;
      }
      if (to <= n) {
        next[to] = true;
        any = true;
      }
    }
    if (!any) return false;
    bool at_end = k + 1 == name.size();
    close(next, at_end, at_end ? 0 : name[k + 1]);
    states.swap(next);
  }
  return states[n];
}

bool IsNameInExpression(std::u16string_view name, std::u16string_view expression, uint32_t flags) {
  if (flags & kMatchAll) return true;
  // Wildcard matching ignores case whether or not kMatchIgnoreCase is set.
  if (flags & kMatchWildcards) return NameMatchesExpression(expression, name, true);
  if (flags & kMatchIgnoreCase) {
    if (name.size() != expression.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
      if (UpcaseChar(name[i]) != UpcaseChar(expression[i])) return false;
    }
    return true;
  }
  return name == expression;
}

}  // namespace host
