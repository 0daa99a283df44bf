/* testlib.c - the native library the script API's library tests load: plain C functions of the
   signatures the tests bind, each counting its calls (calls() itself is not counted). */
#include <stdint.h>

static int g_calls = 0;

int calls(void) { return g_calls; }

/* Wraps around as the machine's 32-bit addition does, which a test shows through a result. */
int add(int a, int b) {
  ++g_calls;
  return (int)((uint32_t)a + (uint32_t)b);
}

/* The values of a 32-bit integer array. */
int sum(const int* values, int count) {
  ++g_calls;
  int total = 0;
  for (int i = 0; i < count; ++i) total += values[i];
  return total;
}

double scale(double value, float factor) {
  ++g_calls;
  return value * factor;
}

const char* echo(const char* text) {
  ++g_calls;
  return text;
}

/* The UTF-16 units of a zero-terminated text. */
int u16len(const uint16_t* text) {
  ++g_calls;
  int n = 0;
  while (text[n]) ++n;
  return n;
}

/* The value behind a pointer: pointer forms pass the address of the converted value. */
int deref(const int* value) {
  ++g_calls;
  return *value;
}

/* A long argument arrives widened to 64 bits with its sign. */
long long widen(long value) {
  ++g_calls;
  return (long long)value;
}
