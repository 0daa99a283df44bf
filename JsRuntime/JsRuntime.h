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

//! One value crossing the border (24 bytes).
//!
//! Reading (v8_value_get, v8_array_get, results): the caller sets _v8VType to the code it wants
//! and _v8VPtr to at least 8 bytes of storage, and the library writes the value there in the
//! width of the code: numbers and bool in place; a date as a double of milliseconds; texts (101,
//! 102, 201, 202) as a pointer to a NUL-terminated copy with its length (code units or bytes) in
//! _v8VSize; bytes (601, 602: an ArrayBuffer, a typed array, a DataView or a Buffer) as a pointer
//! to a copy with the byte count in _v8VSize; elements of an array (V8_TYPE_ARRAY_OF + e, e from
//! 1 to 12) as a pointer to a packed copy in the width of e (bool 1 byte, dates as doubles of
//! milliseconds) with the element count in _v8VSize; an array of other elements (e above 12) as
//! a handle of the array with its length in _v8VSize; native objects (301, 304) as the pointer
//! the script object wraps (v8_object_new); handles (302, 303, 305 to 308, 600) as a v8_value,
//! an array's also with its length in _v8VSize.
//! Undefined and null give NULL and 0. For code 501 the library zeroes the 8 bytes at _v8VPtr,
//! writes the value as for the code it found and puts that code in _v8VType (undefined and null
//! give 0, booleans 1, numbers 6 when they are 32-bit integers and 11 otherwise, BigInts 8 or 9,
//! dates 12, strings 201, wrappers of native objects 301, promises 305, functions 307, module
//! namespaces 308, arrays 600, ArrayBuffers 601, DataViews 602, typed arrays V8_TYPE_ARRAY_OF +
//! the code of their element, other objects 302). Copies and handles also go into _v8Data, and
//! whatever the library put there is handed back with v8_value_clear_ex. Handles of objects are
//! weak: the object may be garbage collected once nothing else holds it, unless the handle is
//! made strong (v8_object_make_weak); a handle whose object was collected is refused.
//!
//! Writing (arguments, property values, array elements, promise results): _v8VType names the
//! code and _v8VPtr the storage: numbers, bool and dates (doubles of milliseconds) in the width of
//! the code; text pointers (101, 102) as the pointer; texts 201 and 202 as a pointer to their
//! characters, NUL-terminated when _v8VSize is -1, else of _v8VSize units or bytes; native objects
//! and handles as a pointer to the field that holds the v8_value (NULL or a NULL handle give
//! undefined); bytes (601 an ArrayBuffer, 602 a Uint8Array) and elements (V8_TYPE_ARRAY_OF + e, e
//! from 1 to 12: a typed array, an array of booleans for 1, of Dates for 12) as the data itself
//! with the byte or element count in _v8VSize. The library copies what it needs during the call.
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

//! What the library reads of a script class (128 bytes), handed by address; it must stay put
//! while objects of the class live. Of it v8_object_new uses _free.
typedef struct v8_class_data {
  void* _reserved;                  //!< NULL
  v8_template _template;            //!< the class template, or NULL
  v8_value _constructor;            //!< a script class constructor whose prototype new objects take, or NULL
  struct v8_class_data* _base;      //!< the class data of the base class, or NULL
  int32_t _context_id;              //!< the id of the context the class was made for
  int32_t _id;                      //!< the class id
  const char16_t* _name;            //!< the class name
  void* _new;                       //!< the constructor callback, or NULL
  void (*_free)(void* object);      //!< called with the native object when its script object is discarded
  int32_t _flags;                   //!< class flags
  v8_isolate _isolate;              //!< the isolate
  void* _data;                      //!< passed back to _new
  int32_t _new_args_count;          //!< number of constructor arguments; -1 for any number
  int32_t _new_args_types[10];      //!< type codes of the constructor arguments
} v8_class_data;

//! A global function, or a method or static method of a class (88 bytes), handed by address; it
//! must stay put while the template lives. The library reads _func and _data at every call.
typedef struct v8_function_data {
  void* _reserved;                  //!< NULL
  const char16_t* _name;            //!< the script name
  void* _func;                      //!< v8_function_callback (globals, statics) or v8_method_callback
  void* _data;                      //!< passed back to _func
  int32_t _result_type;             //!< type code of the result (the library does not read it)
  void* _result_type_template;      //!< the caller's (the library does not read it)
  int32_t _args_count;              //!< number of arguments (the function's length); -1 for any number
  int32_t _args_types[10];          //!< type codes of the arguments (the library does not read them)
} v8_function_data;

//! An instance or static property of a class (52 bytes), handed by address; it must stay put
//! while the template lives. A NULL callback leaves that access to the script engine: without
//! _get a read gives undefined, without _set the property is read-only.
typedef struct v8_property_data {
  void* _reserved;                  //!< NULL
  const char16_t* _name;            //!< the script name
  void* _get;                       //!< v8_getter_callback (static: v8_function_callback), or NULL
  void* _set;                       //!< v8_setter_callback (static: v8_static_setter_callback), or NULL
  int32_t _type;                    //!< type code of the value (the library does not read it)
  void* _type_template;             //!< the caller's (the library does not read it)
  void* _data;                      //!< passed back to the callbacks
} v8_property_data;

//! The named handler of a class (52 bytes): reads, writes and enumeration of property names the
//! object has no property of (its own members and those of its prototypes come first).
typedef struct v8_named_property_data {
  void* _reserved;                  //!< NULL
  void* _get;                       //!< v8_named_getter_callback, or NULL
  void* _set;                       //!< v8_named_setter_callback, or NULL
  void* _enum;                      //!< v8_getter_callback giving the names, or NULL
  int32_t _type;                    //!< type code of the value (the library does not read it)
  void* _type_template;             //!< the caller's (the library does not read it)
  void* _data;                      //!< passed back to the callbacks
} v8_named_property_data;

//! The indexed handler of a class (60 bytes): element reads, writes and deletion by index, the
//! element count as `length`, and the indices 0 to length - 1 as the object's elements.
typedef struct v8_indexed_property_data {
  void* _reserved;                  //!< NULL
  void* _get;                       //!< v8_indexed_getter_callback, or NULL
  void* _set;                       //!< v8_indexed_setter_callback, or NULL
  void* _delete;                    //!< v8_indexed_getter_callback (the deleter), always set
  void* _length;                    //!< v8_indexed_length_callback, always set
  int32_t _type;                    //!< type code of the value (the library does not read it)
  void* _type_template;             //!< the caller's (the library does not read it)
  void* _data;                      //!< passed back to the callbacks
} v8_indexed_property_data;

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
KS_JSRUNTIME_STATIC_ASSERT(sizeof(v8_class_data) == 128, "class data layout");
KS_JSRUNTIME_STATIC_ASSERT(offsetof(v8_class_data, _free) == 56, "class data layout");
KS_JSRUNTIME_STATIC_ASSERT(offsetof(v8_class_data, _new_args_types) == 88, "class data layout");

KS_JSRUNTIME_STATIC_ASSERT(sizeof(v8_function_data) == 88, "function record layout");
KS_JSRUNTIME_STATIC_ASSERT(offsetof(v8_function_data, _result_type) == 32, "function record layout");
KS_JSRUNTIME_STATIC_ASSERT(offsetof(v8_function_data, _args_count) == 44, "function record layout");
KS_JSRUNTIME_STATIC_ASSERT(offsetof(v8_function_data, _args_types) == 48, "function record layout");
KS_JSRUNTIME_STATIC_ASSERT(sizeof(v8_property_data) == 52, "property record layout");
KS_JSRUNTIME_STATIC_ASSERT(offsetof(v8_property_data, _type) == 32, "property record layout");
KS_JSRUNTIME_STATIC_ASSERT(offsetof(v8_property_data, _data) == 44, "property record layout");
KS_JSRUNTIME_STATIC_ASSERT(sizeof(v8_named_property_data) == 52, "named handler record layout");
KS_JSRUNTIME_STATIC_ASSERT(offsetof(v8_named_property_data, _type) == 32, "named handler record layout");
KS_JSRUNTIME_STATIC_ASSERT(offsetof(v8_named_property_data, _data) == 44, "named handler record layout");
KS_JSRUNTIME_STATIC_ASSERT(sizeof(v8_indexed_property_data) == 60, "indexed handler record layout");
KS_JSRUNTIME_STATIC_ASSERT(offsetof(v8_indexed_property_data, _type) == 40, "indexed handler record layout");
KS_JSRUNTIME_STATIC_ASSERT(offsetof(v8_indexed_property_data, _data) == 52, "indexed handler record layout");

//! Object flag of v8_object_new: the script object is held strongly from its creation.
#define V8_OBJECT_STRONG 8
KS_JSRUNTIME_STATIC_ASSERT(offsetof(v8_call_context, _async) == 16, "call context layout");
KS_JSRUNTIME_STATIC_ASSERT(offsetof(v8_call_context, _on_success) == 17, "call context layout");
KS_JSRUNTIME_STATIC_ASSERT(offsetof(v8_call_context, _on_error) == 25, "call context layout");
KS_JSRUNTIME_STATIC_ASSERT(offsetof(v8_call_context, _call_data) == 33, "call context layout");
KS_JSRUNTIME_STATIC_ASSERT(offsetof(v8_call_context, _error) == 41, "call context layout");

// ---------------------------------------------------------------------------------------------
// Native callbacks of templates
//
// The library calls these on the isolate's thread while a script uses a function, class or
// member made from a template. `info` describes that one call and is valid only until the
// callback returns: read the arguments, the receiver and the value being written through it, and
// set the result through it (v8_function_argument_get and the rest, below). `context` is the data
// the context was made with (v8_context_new); `data` the record's _data. `self` is the native
// object of the receiver: the library calls instance members only for script objects of the
// class (or of a class that inherits it) that wrap a native object, and refuses every other
// receiver with a TypeError. A callback fails the script call with v8_throw_exception; it must
// not let a C++ exception out.

//! What one callback may read and answer.
typedef struct v8_callback_info_s* v8_callback_info;
//! A global function or a static method (also a static property's getter).
typedef void (*v8_function_callback)(v8_callback_info info, void* context, void* data);
//! An instance method (also an instance property's getter and the named handler's enumerator).
typedef void (*v8_method_callback)(void* self, v8_callback_info info, void* context, void* data);
//! The constructor of a class, called by `new`: instance is the handle of the script object under
//! construction (the library's, like a wrapper's), class_name the name of the class `new` named
//! (a script subclass's own name). The native object it gives is wrapped by that script object
//! from then on (see v8_object_new); NULL makes none. A constructor that gives NULL and set an
//! object as the call's result (v8_function_result_set) makes `new` give that object, as a
//! script constructor returning an object does: so a native object keeps its one script object.
//! The result may then be a wrapper whose object the collector took during the running library
//! call (its _free not called yet): the object under construction becomes that wrapper's.
typedef void* (*v8_constructor_callback)(v8_value instance, v8_callback_info info, const char16_t* class_name,
                                         void* context, void* data);
//! An instance property's getter.
typedef v8_method_callback v8_getter_callback;
//! An instance property's setter; value is the value being written (lent for the call).
typedef void (*v8_setter_callback)(void* self, v8_callback_info info, v8_value value, void* context, void* data);
//! A static property's setter.
typedef void (*v8_static_setter_callback)(v8_callback_info info, v8_value value, void* context, void* data);
//! The named handler's getter: setting no result, or undefined, leaves the name unanswered.
typedef void (*v8_named_getter_callback)(void* self, const char16_t* name, v8_callback_info info, void* context,
                                         void* data);
//! The named handler's setter.
typedef void (*v8_named_setter_callback)(void* self, const char16_t* name, v8_callback_info info, v8_value value,
                                         void* context, void* data);
//! The indexed handler's getter and deleter.
typedef void (*v8_indexed_getter_callback)(void* self, int32_t index, v8_callback_info info, void* context,
                                           void* data);
//! The indexed handler's setter.
typedef void (*v8_indexed_setter_callback)(void* self, int32_t index, v8_callback_info info, v8_value value,
                                           void* context, void* data);
//! The indexed handler's element count.
typedef int32_t (*v8_indexed_length_callback)(void* self, v8_callback_info info, void* context, void* data);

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
//! A class template: a script class whose constructor calls class_data->_new; its objects can
//! wrap native objects (v8_object_new). The record stays the caller's and must stay put. A class
//! template, and every template it inherits, is fixed once a context of the isolate was made or
//! an object was made from it: later changes are refused.
KS_JSRUNTIME_API v8_template v8_class_template_new(v8_isolate isolate, v8_class_data* class_data, char16_t** error);
//! Makes the class a subclass of base: its prototype inherits base's, and members of base accept
//! its objects.
KS_JSRUNTIME_API char16_t* v8_class_template_inherit(v8_isolate isolate, v8_template class_template,
                                                     v8_template base);
//! Adds an instance method (internal: not enumerable).
KS_JSRUNTIME_API char16_t* v8_class_template_method(v8_isolate isolate, v8_template class_template,
                                                    const v8_function_data* method, bool internal);
//! Adds a static method, a function property of the class (internal: not enumerable).
KS_JSRUNTIME_API char16_t* v8_class_template_static_method(v8_isolate isolate, v8_template class_template,
                                                           const v8_function_data* method, bool internal);
//! Adds an instance property, an accessor of the class's prototype (internal: not enumerable).
KS_JSRUNTIME_API char16_t* v8_class_template_property(v8_isolate isolate, v8_template class_template,
                                                      const v8_property_data* property, bool internal);
//! Adds a static property, an accessor of the class.
KS_JSRUNTIME_API char16_t* v8_class_template_static_property(v8_isolate isolate, v8_template class_template,
                                                             const v8_property_data* property);
//! Gives the class its named handler (one per class).
KS_JSRUNTIME_API char16_t* v8_class_template_named_property(v8_isolate isolate, v8_template class_template,
                                                            const v8_named_property_data* handler);
//! Gives the class its indexed handler (one per class); it also answers `length`, unless the class
//! has an instance property of that name.
KS_JSRUNTIME_API char16_t* v8_class_template_indexed_property(v8_isolate isolate, v8_template class_template,
                                                              const v8_indexed_property_data* handler);
//! Adds a constant, read-only on the class and on its objects: a value record (see v8_arg_record,
//! writing) of a number, a Boolean, a text or undefined.
KS_JSRUNTIME_API char16_t* v8_class_template_const(v8_isolate isolate, v8_template class_template,
                                                   const char16_t* name, const v8_arg_record* value);
//! A function template: a script function that calls function->_func (new on it is refused).
KS_JSRUNTIME_API v8_template v8_function_template_new(v8_isolate isolate, const v8_function_data* function,
                                                      char16_t** error);
//! Places a function template in a global template under the name.
KS_JSRUNTIME_API char16_t* v8_global_add_function(v8_isolate isolate, v8_template global_template,
                                                  const char16_t* name, v8_template function_template);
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

// Calls on objects and functions run in the call context's context like v8_eval_script: without
// _async the value is written into result (NULL: dropped) and a failure goes to _on_error (when
// set) and into _error; with _async the outcome goes to the callbacks (a promise is awaited). A
// receiver, function or argument that cannot be used (a handle handed back or collected, a value
// record the library cannot read) fails the call before anything runs, with the text in _error
// only. Arguments are argc value records (see v8_arg_record, writing); argv may be NULL for 0.

//! Calls function with receiver as `this` (NULL: undefined).
KS_JSRUNTIME_API void v8_function_call(v8_call_context* call_context, v8_value receiver, v8_value function,
                                       v8_arg_record* result, int32_t argc, v8_arg_record* const* argv);
//! Calls the method of that name of receiver; a missing method or one that is no function fails.
KS_JSRUNTIME_API void v8_object_function_call(v8_call_context* call_context, v8_value receiver,
                                              const char16_t* name, v8_arg_record* result, int32_t argc,
                                              v8_arg_record* const* argv);
//! Calls constructor with `new`.
KS_JSRUNTIME_API void v8_constructor_call(v8_call_context* call_context, v8_value constructor,
                                          v8_arg_record* result, int32_t argc, v8_arg_record* const* argv);
//! Reads the property of that name of object into result, always synchronously (_async is not
//! looked at). A failure (a getter that throws, say) goes to _on_error when set and comes back
//! as the returned text; _error is not used.
KS_JSRUNTIME_API char16_t* v8_object_get(v8_call_context* call_context, v8_value object, const char16_t* name,
                                         v8_arg_record* result);
//! Writes the property of that name of object from a value record, always synchronously; a
//! failure goes to _on_error when set and into _error.
KS_JSRUNTIME_API void v8_object_set(v8_call_context* call_context, v8_value object, const char16_t* name,
                                    const v8_arg_record* value);

// ---------------------------------------------------------------------------------------------
// Objects

//! The number of engine objects the library holds for the context: value handles given out and
//! not yet handed back.
KS_JSRUNTIME_API int32_t v8_object_count(v8_isolate isolate, v8_context context);
//! A new script object, as a weak handle (strong with the flag V8_OBJECT_STRONG). With a class
//! template it is an object of that class (its constructor is not called); without one but with
//! class data whose base chain (_base) leads to a class with a template (_template), an object of
//! that class; with a constructor handle it then takes the constructor's prototype (a script
//! subclass). A script subclass's object of a native object is made by its constructor, called
//! without arguments as `new` would, so that its instance fields exist; the native class's
//! constructor it reaches takes the given native object and does not call _new. A construction
//! that throws, or gives another object, fails with its text and leaves nothing wrapped, as
//! does a wrap of a native object whose wrap is running. With a native object the script object wraps it: reads of codes 301 and 304 give
//! the pointer back, members of its class receive it as self, and when the engine discards the
//! script object (garbage collection, or the context is freed) class_data->_free is called with
//! it once, at the end of the library call in which that happened; the handle is the library's
//! until then and must not be handed back.
KS_JSRUNTIME_API v8_value v8_object_new(v8_isolate isolate, v8_context context, v8_template class_template,
                                        v8_value constructor, void* object, const v8_class_data* class_data,
                                        int32_t flags, char16_t** error);
//! Makes a handle weak (the object may be collected once nothing else holds it) or strong.
KS_JSRUNTIME_API char16_t* v8_object_make_weak(v8_isolate isolate, v8_context context, v8_value object, bool weak);
//! Seals the object (Object.seal).
KS_JSRUNTIME_API char16_t* v8_object_seal(v8_isolate isolate, v8_context context, v8_value object);

// ---------------------------------------------------------------------------------------------
// Callbacks

// These serve a native callback of a template while it runs (see "Native callbacks of
// templates"); an info that is not the running callback's, or of another context, is refused.
// The reads work as v8_value_get, except that a short text of code 201 or 202 may be lent instead
// of copied: it is valid until the callback returns, and _v8Data stays NULL.

//! The number of arguments the script passed (0 for property accesses and handlers).
KS_JSRUNTIME_API int32_t v8_function_argument_count(v8_callback_info info);
//! Reads the argument at a 0-based index into a value record (as v8_value_get); an index beyond
//! the arguments passed reads undefined.
KS_JSRUNTIME_API char16_t* v8_function_argument_get(v8_isolate isolate, v8_context context, v8_callback_info info,
                                                    int32_t index, v8_arg_record* record);
//! Reads the receiver (`this`) of a call into a value record.
KS_JSRUNTIME_API char16_t* v8_function_this_get(v8_isolate isolate, v8_context context, v8_callback_info info,
                                                v8_arg_record* record);
//! Sets the result of a call from a value record (see v8_arg_record, writing).
KS_JSRUNTIME_API char16_t* v8_function_result_set(v8_isolate isolate, v8_context context, v8_callback_info info,
                                                  const v8_arg_record* record);
//! Makes the result of a call a new pending promise and gives its resolver as a strong handle,
//! which v8_promise_resolve or v8_promise_reject with release hands back.
KS_JSRUNTIME_API v8_value v8_function_result_promise_resolver(v8_callback_info info, char16_t** error);
//! Reads the value a setter receives (its value argument) into a value record.
KS_JSRUNTIME_API char16_t* v8_property_value_get(v8_isolate isolate, v8_context context, v8_callback_info info,
                                                 v8_value value, v8_arg_record* record);
//! Sets the value a property read gives from a value record.
KS_JSRUNTIME_API char16_t* v8_property_value_set(v8_isolate isolate, v8_context context, v8_callback_info info,
                                                 const v8_arg_record* record);
//! Reads the receiver of a property access into a value record.
KS_JSRUNTIME_API char16_t* v8_property_this_get(v8_isolate isolate, v8_context context, v8_callback_info info,
                                                v8_arg_record* record);
//! Answers a named enumeration with count names (names may be NULL when count is 0).
KS_JSRUNTIME_API char16_t* v8_property_enums_set(v8_isolate isolate, v8_context context, v8_callback_info info,
                                                 const char16_t* const* names, int32_t count);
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
//! A new array of the length, as a weak handle.
KS_JSRUNTIME_API v8_value v8_array_new(v8_isolate isolate, v8_context context, int32_t length, char16_t** error);
//! The length of an array.
KS_JSRUNTIME_API char16_t* v8_array_length(v8_isolate isolate, v8_context context, v8_value array, int32_t* length);
//! Reads the element at a 0-based index into a value record (as v8_value_get).
KS_JSRUNTIME_API char16_t* v8_array_get(v8_isolate isolate, v8_context context, v8_value array, int32_t index,
                                        v8_arg_record* record);
//! Writes the element at a 0-based index from a value record.
KS_JSRUNTIME_API char16_t* v8_array_set(v8_isolate isolate, v8_context context, v8_value array, int32_t index,
                                        const v8_arg_record* record);

// ---------------------------------------------------------------------------------------------
// Promises

//! A new promise resolver, as a weak handle (the promise it settles keeps it alive).
KS_JSRUNTIME_API v8_value v8_promise_resolver_new(v8_isolate isolate, v8_context context, char16_t** error);
//! The promise of a resolver, as a new weak handle.
KS_JSRUNTIME_API v8_value v8_promise_resolver_get(v8_isolate isolate, v8_context context, v8_value resolver,
                                                  char16_t** error);
//! Fulfils the resolver's promise with the value of a record; its reactions run before the call
//! returns. With release the resolver handle is handed back afterwards, also on failure.
KS_JSRUNTIME_API char16_t* v8_promise_resolve(v8_isolate isolate, v8_context context, v8_value resolver,
                                              const v8_arg_record* value, bool release);
//! Rejects the resolver's promise with an Error of the message; otherwise as v8_promise_resolve.
KS_JSRUNTIME_API char16_t* v8_promise_reject(v8_isolate isolate, v8_context context, v8_value resolver,
                                             const char16_t* message, bool release);

// ---------------------------------------------------------------------------------------------
// Errors

//! Throws a script exception with the message into the script that called the running native
//! callback: error type 1 makes a RangeError, 3 a TypeError, any other an Error. Fails when no
//! script and no native callback of a template is running.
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
// Inspector: DevTools protocol sessions on a context
//
// An inspector speaks the DevTools protocol for one context, in sessions the caller numbers.
// Unlike the rest of the library, the session and message functions and the release of a wait
// may be called from any thread: they queue the work and return. The isolate's thread
// dispatches it: in v8_process_messages (which the queued work wakes), in a script that runs
// (it is interrupted for the purpose), while a script is paused at a breakpoint (the pause lasts
// until a session resumes it or the last session closes) and during
// v8_debugger_wait_for_debugger_client.

//! An inspector: an opaque number the library never reuses (it is not a pointer). A thread may
//! keep one after the inspector was freed: calls with it then find nothing and do nothing.
typedef struct v8_debugger_s* v8_debugger;
//! Receives one protocol message (a response or a notification) of a session: length UTF-16
//! code units at text, not NUL-terminated, valid during the call. Called on the isolate's thread
//! during a call into the library; it must not call the library back.
typedef void (*v8_debugger_proc)(int32_t session_id, const char16_t* text, int32_t length, void* data);

//! A new inspector of the context; its sessions' messages go to callback with data.
KS_JSRUNTIME_API v8_debugger v8_debugger_new(v8_isolate isolate, v8_context context, v8_debugger_proc callback,
                                             void* data, char16_t** error);
//! Frees the inspector with its sessions; nothing more reaches its callback. A handle freed
//! already (also by freeing its context) is ignored. Refused while a call into the isolate runs.
KS_JSRUNTIME_API char16_t* v8_debugger_free(v8_isolate isolate, v8_context context, v8_debugger inspector);
//! Opens a session under the caller's number (any thread; a number in use is ignored).
KS_JSRUNTIME_API char16_t* v8_debugger_session_new(v8_debugger inspector, int32_t session_id);
//! Closes a session (any thread); a script that only it could resume runs on.
KS_JSRUNTIME_API char16_t* v8_debugger_session_free(v8_debugger inspector, int32_t session_id);
//! Passes one protocol message of the front end to a session (any thread): length UTF-16 code
//! units, or a NUL-terminated text with length -1. Messages of an unknown session are dropped.
KS_JSRUNTIME_API char16_t* v8_debugger_on_front_message(v8_debugger inspector, int32_t session_id,
                                                        const char16_t* text, int32_t length);
//! With wait (on the isolate's thread): dispatches the sessions' messages until a client asks to
//! run (Runtime.runIfWaitingForDebugger; true) or the wait is released (false). Without wait
//! (any thread): releases the wait; a release that comes before the wait begins ends it at once.
KS_JSRUNTIME_API bool v8_debugger_wait_for_debugger_client(v8_debugger inspector, bool wait);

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
