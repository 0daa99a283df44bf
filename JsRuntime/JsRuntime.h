// JsRuntime.h - the C interface of kestrova.jsruntime, Kestrova's JavaScript runtime library over
// libnode (V8 with Node.js): process platform and isolates, contexts, templates, code, values and
// errors. Plain C: opaque handles, packed records, NUL-terminated UTF-16 texts.
//
// Conventions every function follows:
// - A failure yields an error text (NUL-terminated UTF-16) that the caller hands back with
//   v8_error_clear. Functions that return char16_t* return NULL on success; functions that create
//   a handle return NULL on failure and write the text to their trailing `error` argument (which
//   may be NULL); evaluations write it to the call context's `_error`.
// - An isolate, its contexts and everything made from them belong to the thread that created the
//   isolate. A call from any other thread is refused with an error text and touches nothing; a
//   free function called there leaves the object to its isolate instead. Callbacks of this
//   library run only on that thread, during a call into it (an evaluation or the message pump).
// - Records are packed: each field follows the previous one without a gap.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#define KS_JSRUNTIME_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define KS_JSRUNTIME_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define KS_JSRUNTIME_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

// ---------------------------------------------------------------------------------------------
// Handles

//! An isolate (one V8 heap) with its event loop; at most one per thread.
typedef struct v8_isolate_s* v8_isolate;
//! A script context: one Node.js environment on an isolate.
typedef struct v8_context_s* v8_context;
//! An object, class or function template.
typedef struct v8_template_s* v8_template;
//! An engine value: a handle the library gave out through a value record (released with
//! v8_value_clear_ex), or a value handed to a callback (valid during that call only).
typedef struct v8_value_s* v8_value;

// ---------------------------------------------------------------------------------------------
// Value type codes: what a value record holds or asks for.

enum v8_type_code {
  V8_TYPE_UNDEFINED = 0,            //!< no value (undefined; null reads as this too)
  V8_TYPE_BOOLEAN = 1,              //!< bool, 1 byte
  V8_TYPE_INT8 = 2,                 //!< int8_t
  V8_TYPE_UINT8 = 3,                //!< uint8_t
  V8_TYPE_INT16 = 4,                //!< int16_t
  V8_TYPE_UINT16 = 5,               //!< uint16_t
  V8_TYPE_INT32 = 6,                //!< int32_t
  V8_TYPE_UINT32 = 7,               //!< uint32_t
  V8_TYPE_INT64 = 8,                //!< int64_t (a BigInt on the script side)
  V8_TYPE_UINT64 = 9,               //!< uint64_t (a BigInt on the script side)
  V8_TYPE_FLOAT = 10,               //!< float
  V8_TYPE_DOUBLE = 11,              //!< double
  V8_TYPE_DATE = 12,                //!< double: milliseconds since 1970-01-01 UTC (0 for no date)
  V8_TYPE_PWCHAR = 101,             //!< char16_t*: NUL-terminated UTF-16 text
  V8_TYPE_PCHAR = 102,              //!< char*: NUL-terminated UTF-8 text
  V8_TYPE_USTRING = 201,            //!< UTF-16 text: pointer and length in code units
  V8_TYPE_STRING = 202,             //!< UTF-8 text: pointer and length in bytes
  V8_TYPE_NATIVE_OBJECT = 301,      //!< a native object wrapped by a script object
  V8_TYPE_OBJECT = 302,             //!< any object, as a handle
  V8_TYPE_CLASS_CONSTRUCTOR = 303,  //!< a class constructor, as a handle
  V8_TYPE_INTERFACE = 304,          //!< the native object behind a wrapper, as an interface
  V8_TYPE_PROMISE = 305,            //!< a promise, as a handle
  V8_TYPE_PROMISE_RESOLVER = 306,   //!< a promise resolver, as a handle
  V8_TYPE_FUNCTION = 307,           //!< a function, as a handle
  V8_TYPE_MODULE_NAMESPACE = 308,   //!< a module namespace object, as a handle
  V8_TYPE_VARIANT = 501,            //!< whatever the value is; the library reports the code it found
  V8_TYPE_ARRAY = 600,              //!< an array, as a handle
  V8_TYPE_ARRAY_BUFFER = 601,       //!< bytes of an ArrayBuffer
  V8_TYPE_BYTES = 602,              //!< bytes of a typed array or Buffer
  V8_TYPE_ARRAY_OF = 0x100000       //!< plus an element code: an array of elements of that code
};

// ---------------------------------------------------------------------------------------------
// Records

#pragma pack(push, 1)

//! Process-wide start-up data handed to v8_init (78 bytes).
typedef struct v8_platform_record {
  uint8_t _reserved[16];  //!< zero; reserved for the library
  int32_t _argc;          //!< number of application arguments (the program path excluded)
  char** _argv;           //!< _argc pointers to NUL-terminated UTF-8 arguments, kept until v8_cleanup
  char _version[50];      //!< written by v8_init: the engine's version text, NUL-terminated
} v8_platform_record;

//! One value crossing the border (24 bytes). Reading (v8_value_get): the caller sets _v8VType to
//! the code it wants and _v8VPtr to the storage of the value, and the library writes the value
//! there in the width of the code: numbers and bool in place; a date as a double of
//! milliseconds; texts (101, 102, 201, 202) as a pointer to a NUL-terminated copy, its length in
//! _v8VSize and the copy in _v8Data (NULL and 0 for undefined and null); handles (302, 303, 305
//! to 308, 600) as a v8_value, also in _v8Data (NULL for undefined and null). For code 501 the
//! library zeroes the 8 bytes at _v8VPtr, writes the value as for the code it found and puts that
//! code in _v8VType (undefined and null give 0, booleans 1, numbers 6 when they are 32-bit
//! integers and 11 otherwise, BigInts 8 or 9, dates 12, strings 201, promises 305, functions 307,
//! module namespaces 308, arrays 600, other objects 302). Whatever the library put in _v8Data is
//! handed back with v8_value_clear_ex.
typedef struct v8_arg_record {
  int32_t _v8VType;  //!< type code
  void* _v8VPtr;     //!< address of the value's storage
  int32_t _v8VSize;  //!< length of a text or count of elements; -1 when unused
  void* _v8Data;     //!< what the library allocated for this record
} v8_arg_record;

//! One frame of a script call stack (36 bytes). Texts filled by v8_stack_info_get belong to the
//! library until v8_stack_info_clear.
typedef struct v8_stack_frame {
  int32_t _frame;            //!< 0 for the innermost frame, counting outwards
  int32_t _line;             //!< 1-based line of the frame's position
  int32_t _column;           //!< 1-based column of the frame's position
  char16_t* _source_line;    //!< text of that line
  char16_t* _source_url;     //!< name or URL of the script
  char16_t* _source;         //!< name of the frame's function (empty for top-level code)
} v8_stack_frame;

//! An error report (74 bytes). Records the library hands to callbacks, their texts and frames are
//! valid during that call only; they have kind 2, _own_data false and an empty action slot.
typedef struct v8_error_record {
  int32_t _kind;                  //!< 0 notice, 1 warning, 2 error
  char16_t* _error;               //!< the message ("RangeError: x" for an error object)
  char16_t* _source_url;          //!< name or URL of the script where it arose
  char16_t* _source_line;         //!< text of that line
  int32_t _line;                  //!< 1-based line; -1 when unknown
  int32_t _column;                //!< 1-based column; -1 when unknown
  v8_stack_frame* _call_stack;    //!< _call_stack_size frames, innermost first, or NULL
  int32_t _call_stack_size;       //!< number of frames
  bool _handled;                  //!< set by a receiver that dealt with the report
  bool _own_data;                 //!< the texts belong to the record's owner, not the library
  uint8_t _action_handler[24];    //!< the caller's variant slot; zero from the library
} v8_error_record;

//! Receives an error report; data is what was registered with the callback.
typedef void (*v8_error_proc)(v8_error_record* record, void* data);
//! Receives the value an asynchronous evaluation completed with (NULL for undefined).
typedef void (*v8_success_proc)(v8_value value, void* data);

//! What accompanies every evaluation (49 bytes). With _async set, no result record is passed and
//! exactly one of the two callbacks reports the outcome: at once for a plain value or a failure,
//! when it settles for a promise (at the end of the evaluation at the earliest, else during a
//! later evaluation or message pump, at the latest when the context is freed); a failure to
//! start the evaluation is reported only in _error, and no callback follows. Without _async a
//! failure is reported to _on_error (when set) and as the text in _error.
typedef struct v8_call_context {
  v8_isolate _isolate;        //!< the isolate
  v8_context _context;        //!< the context to run in
  bool _async;                //!< the outcome goes to the callbacks
  v8_success_proc _on_success;  //!< completion with a value
  v8_error_proc _on_error;    //!< completion with an error record
  void* _call_data;           //!< handed to both callbacks
  char16_t* _error;           //!< a synchronous failure text; hand back with v8_error_clear
} v8_call_context;

#pragma pack(pop)

KS_JSRUNTIME_STATIC_ASSERT(sizeof(void*) == 8, "the records are laid out for 64-bit pointers");
KS_JSRUNTIME_STATIC_ASSERT(sizeof(bool) == 1, "boolean fields are one byte");
KS_JSRUNTIME_STATIC_ASSERT(sizeof(v8_platform_record) == 78, "platform record layout");
KS_JSRUNTIME_STATIC_ASSERT(offsetof(v8_platform_record, _argc) == 16, "platform record layout");
KS_JSRUNTIME_STATIC_ASSERT(offsetof(v8_platform_record, _argv) == 20, "platform record layout");
KS_JSRUNTIME_STATIC_ASSERT(offsetof(v8_platform_record, _version) == 28, "platform record layout");
KS_JSRUNTIME_STATIC_ASSERT(sizeof(v8_arg_record) == 24, "value record layout");
KS_JSRUNTIME_STATIC_ASSERT(offsetof(v8_arg_record, _v8VPtr) == 4, "value record layout");
KS_JSRUNTIME_STATIC_ASSERT(offsetof(v8_arg_record, _v8VSize) == 12, "value record layout");
KS_JSRUNTIME_STATIC_ASSERT(offsetof(v8_arg_record, _v8Data) == 16, "value record layout");
KS_JSRUNTIME_STATIC_ASSERT(sizeof(v8_stack_frame) == 36, "stack frame layout");
KS_JSRUNTIME_STATIC_ASSERT(offsetof(v8_stack_frame, _source_line) == 12, "stack frame layout");
KS_JSRUNTIME_STATIC_ASSERT(offsetof(v8_stack_frame, _source_url) == 20, "stack frame layout");
KS_JSRUNTIME_STATIC_ASSERT(offsetof(v8_stack_frame, _source) == 28, "stack frame layout");
KS_JSRUNTIME_STATIC_ASSERT(sizeof(v8_error_record) == 74, "error record layout");
KS_JSRUNTIME_STATIC_ASSERT(offsetof(v8_error_record, _line) == 28, "error record layout");
KS_JSRUNTIME_STATIC_ASSERT(offsetof(v8_error_record, _call_stack) == 36, "error record layout");
KS_JSRUNTIME_STATIC_ASSERT(offsetof(v8_error_record, _call_stack_size) == 44, "error record layout");
KS_JSRUNTIME_STATIC_ASSERT(offsetof(v8_error_record, _handled) == 48, "error record layout");
KS_JSRUNTIME_STATIC_ASSERT(offsetof(v8_error_record, _own_data) == 49, "error record layout");
KS_JSRUNTIME_STATIC_ASSERT(offsetof(v8_error_record, _action_handler) == 50, "error record layout");
KS_JSRUNTIME_STATIC_ASSERT(sizeof(v8_call_context) == 49, "call context layout");
KS_JSRUNTIME_STATIC_ASSERT(offsetof(v8_call_context, _async) == 16, "call context layout");
KS_JSRUNTIME_STATIC_ASSERT(offsetof(v8_call_context, _on_success) == 17, "call context layout");
KS_JSRUNTIME_STATIC_ASSERT(offsetof(v8_call_context, _on_error) == 25, "call context layout");
KS_JSRUNTIME_STATIC_ASSERT(offsetof(v8_call_context, _call_data) == 33, "call context layout");
KS_JSRUNTIME_STATIC_ASSERT(offsetof(v8_call_context, _error) == 41, "call context layout");

// ---------------------------------------------------------------------------------------------
// Process

//! Starts the runtime once per process: V8 with `--expose-gc`, Node.js with the flags the module
//! system needs, and the application arguments of the record as process.argv after the program
//! path. Writes the engine's version text into the record. Fails when called a second time.
KS_JSRUNTIME_API char16_t* v8_init(v8_platform_record* platform);
//! Shuts the runtime down at program end. Does nothing when it was never started, or while an
//! isolate still exists (the process is then left to end with it).
KS_JSRUNTIME_API void v8_cleanup(void);

// ---------------------------------------------------------------------------------------------
// Isolates (v8_init must have run)

//! A new isolate with its own event loop, belonging to the calling thread.
KS_JSRUNTIME_API v8_isolate v8_isolate_new(char16_t** error);
//! Frees the isolate: contexts and templates still made from it go with it.
KS_JSRUNTIME_API char16_t* v8_isolate_free(v8_isolate isolate);
//! Makes the isolate the thread's current one (nests; each enter needs a leave).
KS_JSRUNTIME_API char16_t* v8_isolate_enter(v8_isolate isolate);
//! Undoes one v8_isolate_enter.
KS_JSRUNTIME_API char16_t* v8_isolate_leave(v8_isolate isolate);

// ---------------------------------------------------------------------------------------------
// Contexts

//! A new context: a Node.js environment whose global object is made from the template (NULL: a
//! plain one). It offers `require` for Node's built-ins and packages, and `gc()`. Errors that no
//! evaluation receives (uncaught exceptions of timers and callbacks, unhandled rejections, the
//! stop of the context by process.exit) go to error_callback with data. `id` names the context.
KS_JSRUNTIME_API v8_context v8_context_new(v8_isolate isolate, int32_t id, v8_template global_template,
                                           v8_error_proc error_callback, void* data, char16_t** error);
//! Frees the context. Evaluations still waiting for a promise complete with an error first;
//! value handles given out for it become invalid.
KS_JSRUNTIME_API char16_t* v8_context_free(v8_isolate isolate, v8_context context);
//! Makes the context the current one for code that runs outside an evaluation (nests).
KS_JSRUNTIME_API char16_t* v8_context_enter(v8_isolate isolate, v8_context context);
//! Undoes one v8_context_enter.
KS_JSRUNTIME_API char16_t* v8_context_leave(v8_isolate isolate, v8_context context);
//! Runs the isolate's pending event-loop work (timers, I/O, promise jobs, platform tasks) for at
//! most wait_ms milliseconds, waiting for work that is due within that time; returns early when
//! nothing is left that could become due. The context may be NULL.
KS_JSRUNTIME_API char16_t* v8_process_messages(v8_isolate isolate, v8_context context, int32_t wait_ms);

// ---------------------------------------------------------------------------------------------
// Templates

//! A new object template with the given number of internal fields.
KS_JSRUNTIME_API v8_template v8_object_template_new(v8_isolate isolate, int32_t internal_field_count,
                                                    char16_t** error);
//! Frees an object template (NULL is ignored).
KS_JSRUNTIME_API void v8_object_template_free(v8_template object_template);
//! Frees a class or function template (NULL is ignored).
KS_JSRUNTIME_API void v8_class_template_free(v8_template class_template);
//! Places a class template in a global template under the name; contexts made from the global
//! template afterwards see the class.
KS_JSRUNTIME_API char16_t* v8_global_add_class(v8_isolate isolate, v8_template global_template,
                                               const char16_t* name, v8_template class_template);

// ---------------------------------------------------------------------------------------------
// Code

//! Compiles the code under the script name (NULL: no name) without running it: true when it is
//! valid; a syntax error is reported to _on_error when set.
KS_JSRUNTIME_API bool v8_compile(v8_call_context* call_context, const char16_t* script_name, const char16_t* code);
//! Runs the code under the script name (NULL: no name) in the call context's context. Without
//! _async the completion value is written into result (NULL: dropped).
KS_JSRUNTIME_API void v8_eval_script(v8_call_context* call_context, const char16_t* script_name,
                                     const char16_t* code, v8_arg_record* result);

// ---------------------------------------------------------------------------------------------
// Objects

//! The number of engine objects the library holds for the context: value handles given out and
//! not yet handed back.
KS_JSRUNTIME_API int32_t v8_object_count(v8_isolate isolate, v8_context context);

// ---------------------------------------------------------------------------------------------
// Callbacks

//! Writes the name or URL of the script whose code is running now into buffer (at most capacity
//! code units, NUL included; empty when no script runs).
KS_JSRUNTIME_API char16_t* v8_function_script_name_or_source_url(v8_isolate isolate, v8_context context,
                                                                 char16_t* buffer, int32_t capacity);
//! The same as a file path: a "file:" URL is turned into its path, any other name is kept.
KS_JSRUNTIME_API char16_t* v8_function_script_name_or_source_path(v8_isolate isolate, v8_context context,
                                                                  char16_t* buffer, int32_t capacity);

// ---------------------------------------------------------------------------------------------
// Values

//! Reads an engine value into a value record (see v8_arg_record). value NULL reads undefined;
//! reserved must be NULL.
KS_JSRUNTIME_API char16_t* v8_value_get(v8_isolate isolate, v8_context context, const void* reserved, v8_value value,
                                        v8_arg_record* record);
//! Hands back what the library put into a record's _v8Data for its _v8VType and clears _v8Data.
//! A handle that is no longer valid (already handed back, or of a freed context) is ignored.
KS_JSRUNTIME_API void v8_value_clear_ex(v8_isolate isolate, v8_context context, v8_arg_record* record);

// ---------------------------------------------------------------------------------------------
// Errors

//! Throws a script exception with the message into the script that called the running native
//! callback: error type 1 makes a RangeError, 3 a TypeError, any other an Error. Fails when no
//! script is running.
KS_JSRUNTIME_API char16_t* v8_throw_exception(v8_isolate isolate, v8_context context, int32_t error_type,
                                              const char16_t* message);
//! Fills up to depth frames of the current script call stack, innermost first; the count filled.
KS_JSRUNTIME_API int32_t v8_stack_info_get(v8_isolate isolate, v8_context context, v8_stack_frame* frames,
                                           int32_t depth);
//! Frees the texts of count frames and zeroes them (zeroed frames are ignored).
KS_JSRUNTIME_API void v8_stack_info_clear(int32_t count, v8_stack_frame* frames);
//! Hands back an error text of this library (NULL is ignored).
KS_JSRUNTIME_API void v8_error_clear(char16_t* error);

// ---------------------------------------------------------------------------------------------
// Not supported: these answer a "not supported" error text and do nothing else.

KS_JSRUNTIME_API void v8_eval_module(v8_call_context* call_context, const char16_t* script_name, const char16_t* code,
                                     v8_arg_record* result);
KS_JSRUNTIME_API char16_t* v8_global_add_constant(v8_isolate isolate, v8_template global_template,
                                                  const char16_t* name, v8_arg_record* value);
KS_JSRUNTIME_API v8_template v8_class_template_get(v8_isolate isolate, v8_context context, const char16_t* name,
                                                   char16_t** error);
KS_JSRUNTIME_API char16_t* v8_value_get_type(v8_isolate isolate, v8_context context, v8_value value, int32_t* type);
KS_JSRUNTIME_API char16_t* v8_object_get_type(v8_isolate isolate, v8_context context, v8_value object,
                                              int32_t* type);
KS_JSRUNTIME_API char16_t* v8_function_argument_get_type(const void* callback_info, int32_t index, int32_t* type);
KS_JSRUNTIME_API char16_t* v8_property_value_get_type(v8_isolate isolate, v8_context context,
                                                      const void* callback_info, v8_value value, int32_t* type);
KS_JSRUNTIME_API char16_t* v8_value_clear(v8_arg_record* record);
KS_JSRUNTIME_API char16_t* v8_error_data_clear(v8_error_record* record);
KS_JSRUNTIME_API char16_t* v8_isolate_adjust_amount_of_external_allocated_memory(v8_isolate isolate,
                                                                                 int64_t change_in_bytes,
                                                                                 int64_t* total);

#ifdef __cplusplus
}
#endif
