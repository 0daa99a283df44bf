/* JsRuntime.Header.test.c - the public header as a C compiler sees it: it must compile as plain
   C (its static assertions run here too) and give the records the sizes C++ gives them. */
#include "JsRuntime.h"

size_t ks_c_record_size(int which) {
  switch (which) {
    case 0: return sizeof(v8_platform_record);
    case 1: return sizeof(v8_arg_record);
    case 2: return sizeof(v8_stack_frame);
    case 3: return sizeof(v8_error_record);
    case 4: return sizeof(v8_call_context);
    default: return 0;
  }
}
