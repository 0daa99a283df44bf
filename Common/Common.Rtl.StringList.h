// Common.Rtl.StringList.h - the platform's string list: ordered texts with an optional object
// each, name=value access, a configurable line break for its Text, delimited forms and files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Common.Classes.Base.h"
#include "Common.Export.h"
#include "Common.Rtl.SysUtils.h"

namespace kestrova {

enum class TDuplicates { dupIgnore, dupAccept, dupError };

//! An ordered list of texts. Objects attached to items are not owned unless OwnsObjects is set.
class KS_COMMON_API TStringList : public TObject {
public:
  TStringList() = default;
  explicit TStringList(std::string_view lineBreak) : LineBreak(lineBreak) {}
  TStringList(const TStringList&) = default;
  TStringList& operator=(const TStringList&) = default;
  ~TStringList() override;

  //! Separator between lines in Text ("\n" by default).
  std::string LineBreak = "\n";
  char NameValueSeparator = '=';
  char Delimiter = ',';
  char QuoteChar = '"';
  //! Delimited text splits at the delimiter only (not also at blanks).
  bool StrictDelimiter = false;
  //! Names and searches compare with letter case.
  bool CaseSensitive = false;
  TDuplicates Duplicates = TDuplicates::dupIgnore;

  int Count() const { return static_cast<int>(fItems.size()); }
  bool IsEmpty() const { return fItems.empty(); }
  //! The text at an index; raises EListError "List index out of bounds (%d)" outside the list.
  const std::string& Get(int index) const;
  void Put(int index, std::string text);
  const std::string& operator[](int index) const { return Get(index); }
  TObject* GetObject(int index) const;
  void PutObject(int index, TObject* obj);

  //! Appends (or inserts in order when sorted); the index.
  int Add(std::string text);
  int AddObject(std::string text, TObject* obj);
  void Insert(int index, std::string text);
  void Delete(int index);
  void Clear();
  void Exchange(int i, int j);
  //! The first index of a text (letter case by CaseSensitive), or -1.
  int IndexOf(std::string_view text) const;
  void AddStrings(const TStringList& other);
  void Assign(const TStringList& other);

  //! Keeps the list sorted (and searches by halving).
  bool Sorted() const { return fSorted; }
  void SetSorted(bool sorted);
  void Sort();

  // ---- name=value access ---------------------------------------------------------------------
  //! The part before the first separator; empty when the item has none.
  std::string Names(int index) const;
  //! The part after the first separator of the item at index.
  std::string ValueFromIndex(int index) const;
  //! The index of the first item whose name equals name, or -1.
  int IndexOfName(std::string_view name) const;
  //! The value of the first item named name; empty when absent.
  std::string Values(std::string_view name) const;
  //! Sets the value of name (appending name=value); an empty value deletes the item.
  void SetValues(std::string_view name, std::string_view value);

  // ---- text forms ----------------------------------------------------------------------------
  //! Every item followed by LineBreak.
  std::string Text() const;
  //! Splits at LineBreak; when LineBreak is "\n" or "\r\n", at "\r\n", "\n" and "\r".
  void SetText(std::string_view text);
  //! Items joined by Delimiter, quoted when they hold the delimiter, quotes, blanks or line breaks.
  std::string DelimitedText() const;
  void SetDelimitedText(std::string_view text);
  std::string CommaText() const;
  void SetCommaText(std::string_view text);

  void LoadFromFile(const std::string& path);
  void SaveToFile(const std::string& path) const;

  std::vector<std::string> ToVector() const;

  //! A number that changes whenever the texts or their order change, unique across all lists: a
  //! holder of a look-up built over the texts knows from it when to rebuild.
  uint64_t ChangeStamp() const noexcept { return fChangeStamp; }

private:
  struct TItem {
    std::string Text;
    TObject* Object = nullptr;
  };
  int Compare(std::string_view a, std::string_view b) const;
  bool Find(std::string_view text, int& index) const;
  void CheckIndex(int index) const;
  void Changed() noexcept;

  std::vector<TItem> fItems;
  bool fSorted = false;
  uint64_t fChangeStamp = 0;
};

}  // namespace kestrova
