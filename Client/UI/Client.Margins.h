// Client.Margins.h - module Client.Margins: TUIMargins, the four sides of an attribute's or a
// view's margins, each a size in the unit the script gave it (Client.Size), read from a script
// object literal or taken as the native object a value holds.
//
// The getters and setters are virtual: a view's margins (TUIViewMargins) ask and tell the desktop
// host instead. Everything runs on the script (main) thread.
#pragma once

#include "Client.Export.h"
#include "Client.Size.h"
#include "Common.Classes.Objects.h"
#include "Common.Rtl.Variant.h"

namespace kestrova {

class KS_CLIENT_API TUIMargins : public Tv8Object {
public:
  //! Four unset sides.
  TUIMargins(TObject* context, void* instance) noexcept;
  ~TUIMargins() override;

  //! The side in its own unit (TUISize::Get()); an unset side reads as the integer 0.
  virtual Variant GetBottom();
  virtual Variant GetLeft();
  virtual Variant GetRight();
  virtual Variant GetTop();
  //! Sets the side (TUISize::Set); an invalid size raises the size warning and changes nothing.
  virtual void SetBottom(const Variant& value);
  virtual void SetLeft(const Variant& value);
  virtual void SetRight(const Variant& value);
  virtual void SetTop(const Variant& value);
  //! Copies the four sides of the other margins; nil changes nothing.
  virtual void Assign(TUIMargins* margins);

  TUISize& _Left() noexcept { return __left; }
  TUISize& _Top() noexcept { return __top; }
  TUISize& _Right() noexcept { return __right; }
  TUISize& _Bottom() noexcept { return __bottom; }

  //! One shared margins object with four unset sides, without context, kept until the program
  //! ends.
  static TUIMargins* Empty();

  //! The margins a value holds (as they are), new margins of the session's context read from a
  //! script object's "left", "top", "right" and "bottom" (a side whose key has no value stays
  //! unset; True even with none of them), False for any other value. out is cleared first; an
  //! invalid side raises the size warning.
  template <class T>
  static bool IsMarginsObject(TSessionBase* session, const Variant& value, TRef<T>& out);

  //! Gives the object its script object when it has none (Tv8ObjectHelper::EnsureV8Object).
  void EnsureV8Object();

protected:
  //! A side as the getters answer it.
  static Variant Side(const TUISize& side);

  TUISize __left;
  TUISize __top;
  TUISize __right;
  TUISize __bottom;
};

extern template KS_CLIENT_API bool TUIMargins::IsMarginsObject<TUIMargins>(TSessionBase*, const Variant&,
                                                                          TRef<TUIMargins>&);

}  // namespace kestrova
