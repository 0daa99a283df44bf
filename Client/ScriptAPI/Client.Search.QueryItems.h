// Client.Search.QueryItems.h - query items from script values: the sort order, grouping and
// summaries that scripts give queries and record lists as plain objects ({field, sorting},
// {field}, {field, kind, position, format}), where "field" is a field name or a field object of
// a data class. Each helper answers whether the value describes an item and makes it; a value
// that already holds a native item is answered as that item. They raise nothing of their own.
// They run on the script thread.
#pragma once

#include "Client.Export.h"
#include "Common.Classes.Base.h"
#include "Common.Rtl.Variant.h"

namespace kestrova {

class TGroupingItem;
class TSortingItem;
class TSummaryItem;

//! Sorting items from script values.
struct KS_CLIENT_API TSortingItemHelper {
  //! A native sorting item, or a script object with "field" and "sorting" ("asc" when it holds no
  //! text); item is nil when the answer is false.
  static bool IsSortingItem(const Variant& value, TRef<TSortingItem>& item);
};

//! Grouping items from script values.
struct KS_CLIENT_API TGroupingItemHelper {
  //! A native grouping item, or a script object with "field" (nothing else is read).
  static bool IsGroupingItem(const Variant& value, TRef<TGroupingItem>& item);
};

//! Summary items from script values.
struct KS_CLIENT_API TSummaryItemHelper {
  //! A native summary item, or a script object with "field", "kind" ("sum"), "position" ("footer")
  //! and "format" (empty).
  static bool IsSummaryItem(const Variant& value, TRef<TSummaryItem>& item);
};

}  // namespace kestrova
