/* oschild.c - the program the script API's OS tests start. "oschild -exit" ends at once;
   "oschild <file> <args>..." sleeps one second, then writes the number of its arguments, its
   argument vector and its environment to <file> (each entry ended by a NUL), through a
   temporary file renamed into place, so that the file is whole once it exists. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2 || strcmp(argv[1], "-exit") == 0) return 0;
  sleep(1);
  char temporary[4096];
  snprintf(temporary, sizeof temporary, "%s.part", argv[1]);
  FILE* out = fopen(temporary, "wb");
  if (!out) return 1;
  fprintf(out, "%d", argc);
  fputc('\0', out);
  for (int i = 0; i < argc; ++i) fwrite(argv[i], 1, strlen(argv[i]) + 1, out);
  for (char** e = environ; e && *e; ++e) fwrite(*e, 1, strlen(*e) + 1, out);
  fclose(out);
  return rename(temporary, argv[1]) == 0 ? 0 : 1;
}
