// Common.Filtering.cpp - the quick filter.
#include "Common.Filtering.h"

namespace kestrova {

KS_PUBLISH(TFiltering, p) {
  p.Prop("field", &TFiltering::fField);
  p.Prop("operator", &TFiltering::fOperator).KeepEmpty();
  p.Prop("value", &TFiltering::fValue);
}

TFiltering::~TFiltering() = default;

}  // namespace kestrova
