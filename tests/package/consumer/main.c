/* Writes a short stream through the installed C interface.
 *   consumer_c DIRECTORY */
#include <MemMappedFileIO/mmf.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

int main(int argc, char** argv) {
  char stem[4096];
  /* Room for the longest stem, 4095 characters, plus the four of ".txt" and the terminator. */
  char name[4100];
  static const char kData[] = "hello, segments";
  struct stat st;
  mmf_writer* w;
  if (argc != 2) return 2;
  snprintf(stem, sizeof stem, "%s/c", argv[1]);
  w = mmf_create(1 << 20, 1 << 16);
  if (w == NULL) return 1;
  if (mmf_open_utf8(w, stem, "txt", 0) != MMF_OK) return 1;
  if (mmf_append(w, kData, (int64_t)strlen(kData)) != MMF_OK) return 1;
  /* The size is checked only after the writer is gone: the file must then hold the 15 bytes
     appended, not a whole segment. */
  mmf_destroy(w);
  snprintf(name, sizeof name, "%s.txt", stem);
  if (stat(name, &st) != 0 || st.st_size != (off_t)strlen(kData)) return 1;
  puts("consumer_c: ok");
  return 0;
}
