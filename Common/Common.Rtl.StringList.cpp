// Common.Rtl.StringList.cpp
#include "Common.Rtl.StringList.h"

#include <algorithm>
#include <atomic>

#include "Common.Rtl.Stream.h"
#include "Common.Rtl.SysUtils.h"

namespace kestrova {

// Keeps text and object pairs in one vector and converts them to and from line, delimited and file
// forms. Compare decides order and equality for searching, sorting and names alike, so
// CaseSensitive acts on them together. While fSorted is set, Find locates texts by halving, both
// for look-ups and for the place of a new item. The parsers fill fItems directly and sort once at
// the end. A change of texts or order ends in Changed, which renews the stamp.
TStringList::~TStringList() = default;

void TStringList::Changed() noexcept {
  // One counter for all lists: a stamp names one state of one list, also after a copy.
  static std::atomic<uint64_t> next{0};
  // Adding 1 leaves 0 for a list that has not changed yet. Relaxed order is enough because the
  // stamp only has to be unique; it publishes no other data.
  fChangeStamp = next.fetch_add(1, std::memory_order_relaxed) + 1;
}

// A sorted list is searchable only under the CaseSensitive value it was sorted with, since the two
// branches order letters differently.
int TStringList::Compare(std::string_view a, std::string_view b) const {
  if (CaseSensitive) return a.compare(b);
  return CompareText(a, b);
}

void TStringList::CheckIndex(int index) const {
  if (index < 0 || index >= Count()) throw EListError("List index out of bounds (" + std::to_string(index) + ")");
}

const std::string& TStringList::Get(int index) const {
  CheckIndex(index);
  return fItems[static_cast<size_t>(index)].Text;
}

void TStringList::Put(int index, std::string text) {
  CheckIndex(index);
  fItems[static_cast<size_t>(index)].Text = std::move(text);
  Changed();
}

TObject* TStringList::GetObject(int index) const {
  CheckIndex(index);
  return fItems[static_cast<size_t>(index)].Object;
}

// Leaves the stamp alone, because it follows texts and order, not objects.
void TStringList::PutObject(int index, TObject* obj) {
  CheckIndex(index);
  fItems[static_cast<size_t>(index)].Object = obj;
}

// Lower-bound search that needs fItems in Compare order. index receives the first equal item or,
// without a match, the place where text belongs, which may be Count().
bool TStringList::Find(std::string_view text, int& index) const {
  int lo = 0, hi = Count() - 1;
  bool found = false;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    int c = Compare(fItems[static_cast<size_t>(mid)].Text, text);
    if (c < 0) {
      lo = mid + 1;
    } else {
      // An equal item also moves hi left, so the search ends at the first of several. In {a, c, c,
      // e}, "c" hits 1, then tests 0 and returns index 1.
      hi = mid - 1;
      if (c == 0) found = true;
    }
  }
  index = lo;
  return found;
}

int TStringList::Add(std::string text) { return AddObject(std::move(text), nullptr); }

int TStringList::AddObject(std::string text, TObject* obj) {
  if (!fSorted) {
    fItems.push_back({std::move(text), obj});
    Changed();
    return Count() - 1;
  }
  int at;
  // Find must run before text is moved into the new item.
  if (Find(text, at)) {
    // Returns the existing item's index; the obj passed in is not attached to it.
    if (Duplicates == TDuplicates::dupIgnore) return at;
    if (Duplicates == TDuplicates::dupError) throw EListError("String list does not allow duplicates");
  }
  fItems.insert(fItems.begin() + at, {std::move(text), obj});
  Changed();
  return at;
}

void TStringList::Insert(int index, std::string text) {
  // In a sorted list the order dictates the position, so the caller may not choose one.
  if (fSorted) throw EListError("Operation not allowed on sorted list");
  // Unlike CheckIndex, this admits index == Count(), which appends.
  if (index < 0 || index > Count()) throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  fItems.insert(fItems.begin() + index, {std::move(text), nullptr});
  Changed();
}

void TStringList::Delete(int index) {
  CheckIndex(index);
  fItems.erase(fItems.begin() + index);
  Changed();
}

void TStringList::Clear() {
  fItems.clear();
  Changed();
}

void TStringList::Exchange(int i, int j) {
  CheckIndex(i);
  CheckIndex(j);
  std::swap(fItems[static_cast<size_t>(i)], fItems[static_cast<size_t>(j)]);
  Changed();
}

int TStringList::IndexOf(std::string_view text) const {
  if (fSorted) {
    int at;
    return Find(text, at) ? at : -1;
  }
  for (int i = 0; i < Count(); ++i)
    if (Compare(fItems[static_cast<size_t>(i)].Text, text) == 0) return i;
  return -1;
}

// Goes through AddObject, so this list's own sorting and Duplicates rule apply. Objects are shared
// as pointers.
void TStringList::AddStrings(const TStringList& other) {
  for (const auto& it : other.fItems) AddObject(it.Text, it.Object);
}

void TStringList::Assign(const TStringList& other) {
  Clear();
  AddStrings(other);
}

// Sorts before the flag is set, as Find relies on the order. Switching off leaves the items where
// they are.
void TStringList::SetSorted(bool sorted) {
  if (sorted && !fSorted) Sort();
  fSorted = sorted;
}

void TStringList::Sort() {
  // Stable, so items that compare equal, such as "A" and "a" without CaseSensitive, keep their
  // relative order.
  std::stable_sort(fItems.begin(), fItems.end(),
                   [this](const TItem& a, const TItem& b) { return Compare(a.Text, b.Text) < 0; });
  Changed();
}

std::string TStringList::Names(int index) const {
  const std::string& s = Get(index);
  size_t p = s.find(NameValueSeparator);
  return p == std::string::npos ? std::string() : s.substr(0, p);
}

// Splits at the first separator only: "a=b=c" gives "b=c".
std::string TStringList::ValueFromIndex(int index) const {
  const std::string& s = Get(index);
  size_t p = s.find(NameValueSeparator);
  return p == std::string::npos ? std::string() : s.substr(p + 1);
}

int TStringList::IndexOfName(std::string_view name) const {
  for (int i = 0; i < Count(); ++i) {
    const std::string& s = fItems[static_cast<size_t>(i)].Text;
    size_t p = s.find(NameValueSeparator);
    // Items without a separator have no name and are passed over, even when their whole text
    // equals name.
    if (p != std::string::npos && Compare(std::string_view(s).substr(0, p), name) == 0) return i;
  }
  return -1;
}

std::string TStringList::Values(std::string_view name) const {
  int i = IndexOfName(name);
  return i < 0 ? std::string() : ValueFromIndex(i);
}

void TStringList::SetValues(std::string_view name, std::string_view value) {
  int i = IndexOfName(name);
  if (value.empty()) {
    if (i >= 0) Delete(i);
    return;
  }
  std::string line = std::string(name) + NameValueSeparator + std::string(value);
  if (i >= 0)
    Put(i, std::move(line));
  else
    Add(std::move(line));
}

std::string TStringList::Text() const {
  std::string out;
  for (const auto& it : fItems) {
    out += it.Text;
    out += LineBreak;
  }
  return out;
}

// A break ends a line rather than starting another, so "a\nb" and "a\nb\n" both give two items,
// and Text() reads back without an extra empty one.
void TStringList::SetText(std::string_view text) {
  Clear();
  bool lineBased = LineBreak == "\n" || LineBreak == "\r\n";
  size_t i = 0;
  while (i < text.size()) {
    size_t end;
    size_t skip;
    if (lineBased) {
      end = text.find_first_of("\r\n", i);
      if (end == std::string_view::npos) {
        end = text.size();
        skip = 0;
      } else {
        // "\r\n" counts as one break; taken singly it would add an empty line.
        skip = (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1;
      }
    } else {
      // An empty LineBreak would match at i with nothing to skip and loop for ever, so the whole
      // text becomes one item.
      end = LineBreak.empty() ? std::string_view::npos : text.find(LineBreak, i);
      if (end == std::string_view::npos) {
        end = text.size();
        skip = 0;
      } else {
        skip = LineBreak.size();
      }
    }
    fItems.push_back({std::string(text.substr(i, end - i)), nullptr});
    i = end + skip;
  }
  // Items were appended in input order without consulting Duplicates; one sort restores the order.
  if (fSorted) Sort();
  Changed();
}

std::string TStringList::DelimitedText() const {
  std::string out;
  for (size_t k = 0; k < fItems.size(); ++k) {
    const std::string& s = fItems[k].Text;
    bool quote = false;
    for (char c : s)
      if (c == Delimiter || c == QuoteChar || c == '\r' || c == '\n' || (!StrictDelimiter && c == ' ') ||
          static_cast<unsigned char>(c) < 32)
        quote = true;
    if (k) out += Delimiter;
    if (quote) {
      out += QuoteChar;
      for (char c : s) {
        // A quote inside a quoted item is doubled, so a"b is written as "a""b".
        if (c == QuoteChar) out += QuoteChar;
        out += c;
      }
      out += QuoteChar;
    } else {
      out += s;
    }
  }
  return out;
}

void TStringList::SetDelimitedText(std::string_view text) {
  Clear();
  size_t i = 0;
  // The test c > 0 keeps UTF-8 bytes, negative where char is signed, from counting as control
  // characters.
  auto isSep = [&](char c) { return c == Delimiter || (!StrictDelimiter && (c == ' ' || (c > 0 && c < 32))); };
  if (!StrictDelimiter)
    while (i < text.size() && text[i] > 0 && text[i] <= ' ') ++i;
  while (i < text.size()) {
    std::string item;
    // A quoted item may hold separators, and a doubled quote stands for one. Text between the
    // closing quote and the next separator is joined on; an unclosed quote runs to the end.
    if (text[i] == QuoteChar) {
      ++i;
      while (i < text.size()) {
        if (text[i] == QuoteChar) {
          if (i + 1 < text.size() && text[i + 1] == QuoteChar) {
            item += QuoteChar;
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        item += text[i++];
      }
      while (i < text.size() && !isSep(text[i])) item += text[i++];
    } else {
      while (i < text.size() && !isSep(text[i])) item += text[i++];
    }
    fItems.push_back({std::move(item), nullptr});
    if (!StrictDelimiter)
      while (i < text.size() && text[i] > 0 && text[i] <= ' ') ++i;
    if (i < text.size() && text[i] == Delimiter) {
      ++i;
      if (!StrictDelimiter)
        while (i < text.size() && text[i] > 0 && text[i] <= ' ') ++i;
      // A delimiter at the very end announces one more, empty item: "a," gives "a" and "".
      if (i == text.size()) fItems.push_back({std::string(), nullptr});
    }
  }
  if (fSorted) Sort();
  Changed();
}

std::string TStringList::CommaText() const {
  // Works on a copy because this method is const and the list's own delimiter settings must stay.
  TStringList copy(*this);
  copy.Delimiter = ',';
  copy.QuoteChar = '"';
  copy.StrictDelimiter = false;
  return copy.DelimitedText();
}

void TStringList::SetCommaText(std::string_view text) {
  char d = Delimiter, q = QuoteChar;
  bool strict = StrictDelimiter;
  Delimiter = ',';
  QuoteChar = '"';
  StrictDelimiter = false;
  SetDelimitedText(text);
  Delimiter = d;
  QuoteChar = q;
  StrictDelimiter = strict;
}

void TStringList::LoadFromFile(const std::string& path) {
  TFileStream f(path, fmOpenRead);
  std::string bytes = f.ReadRest();
  // A UTF-8 byte-order mark is not part of the first line.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.erase(0, 3);
  SetText(bytes);
}

void TStringList::SaveToFile(const std::string& path) const {
  TFileStream f(path, fmCreate);
  f.WriteString(Text());
}

std::vector<std::string> TStringList::ToVector() const {
  std::vector<std::string> v;
  v.reserve(fItems.size());
  for (const auto& it : fItems) v.push_back(it.Text);
  return v;
}

}  // namespace kestrova
