// The item list that the list box and the combo box share: texts with a data word, kept sorted
// when asked, searched by prefix or whole text without regard to case.
#pragma once

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "platform/user/user.h"

namespace platform::user::controls {

struct ListItem {
  std::string text;
  intptr_t data = 0;
};

class ItemList {
 public:
  std::vector<ListItem> items;
  int selected = -1;

  int count() const { return static_cast<int>(items.size()); }
  bool valid(intptr_t i) const { return i >= 0 && i < count(); }

  // Adds at the end, or in order when sorted; the index.
  int Add(const std::string& text, bool sorted) {
    size_t at = items.size();
    if (sorted) {
      at = 0;
      while (at < items.size() && Compare(items[at].text, text) <= 0) ++at;
    }
    return Insert(static_cast<intptr_t>(at), text);
  }
  // -1 inserts at the end.
  int Insert(intptr_t index, const std::string& text) {
    size_t at = index < 0 || index > count() ? items.size() : static_cast<size_t>(index);
    items.insert(items.begin() + static_cast<std::ptrdiff_t>(at), ListItem{text, 0});
    if (selected >= static_cast<int>(at)) ++selected;
    return static_cast<int>(at);
  }
  bool Delete(intptr_t index) {
    if (!valid(index)) return false;
    items.erase(items.begin() + index);
    if (selected == index) selected = -1;
    else if (selected > index) --selected;
    return true;
  }
  // The first item after `after` (-1: from the start), going round, whose text starts with
  // (or with `exact` equals) `text`; -1 when none.
  int Find(intptr_t after, const std::string& text, bool exact) const {
    int n = count();
    if (n == 0) return -1;
    int start = after < 0 || after >= n ? 0 : static_cast<int>(after) + 1;
    for (int k = 0; k < n; ++k) {
      int i = (start + k) % n;
      const std::string& t = items[i].text;
      if (exact ? Compare(t, text) == 0
                : t.size() >= text.size() && Compare(t.substr(0, text.size()), text) == 0)
        return i;
    }
    return -1;
  }
  // Copies item `index`'s text with its NUL into `out`; its length or -1.
  LResult CopyText(intptr_t index, char* out) const {
    if (!valid(index)) return -1;
    if (out) std::memcpy(out, items[index].text.c_str(), items[index].text.size() + 1);
    return static_cast<LResult>(items[index].text.size());
  }

  static int Compare(const std::string& a, const std::string& b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
      int ca = std::tolower(static_cast<unsigned char>(a[i]));
      int cb = std::tolower(static_cast<unsigned char>(b[i]));
      if (ca != cb) return ca < cb ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
  }
};

}  // namespace platform::user::controls
