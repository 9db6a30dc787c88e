/* The C interface used from a program compiled as C.
 *
 *   capi_c_test
 *
 * Works in a fresh directory under $MMF_TEST_TMPDIR or /tmp and removes it.
 * Prints each failed check and a closing "N passed, M failed" line; exits 1
 * when any check failed. */
#define _POSIX_C_SOURCE 200809L

#include <MemMappedFileIO/mmf.h>
#include <dirent.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int g_passed;
static int g_failed;

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (cond) {                                                                \
      ++g_passed;                                                              \
    } else {                                                                   \
      ++g_failed;                                                              \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
    }                                                                          \
  } while (0)

static char g_dir[256];

static void PathOf(char* out, size_t size, const char* name) {
  snprintf(out, size, "%s/%s", g_dir, name);
}

/* Length of dir/name, or -1 when it does not exist. */
static long long Length(const char* name) {
  char path[512];
  struct stat st;
  PathOf(path, sizeof path, name);
  if (stat(path, &st) != 0) return -1;
  return (long long)st.st_size;
}

/* Appends the content of dir/name to buf at *at. */
static void ReadInto(const char* name, unsigned char* buf, size_t cap, size_t* at) {
  char path[512];
  FILE* f;
  size_t n;
  PathOf(path, sizeof path, name);
  f = fopen(path, "rb");
  if (f == NULL) return;
  n = fread(buf + *at, 1, cap - *at, f);
  *at += n;
  fclose(f);
}

static int CountEntries(void) {
  DIR* d = opendir(g_dir);
  struct dirent* e;
  int n = 0;
  if (d == NULL) return -1;
  while ((e = readdir(d)) != NULL) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) ++n;
  }
  closedir(d);
  return n;
}

static void RemoveAll(void) {
  DIR* d = opendir(g_dir);
  struct dirent* e;
  char path[512];
  if (d == NULL) return;
  while ((e = readdir(d)) != NULL) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    PathOf(path, sizeof path, e->d_name);
    unlink(path);
  }
  closedir(d);
}

static void Fill(unsigned char* data, size_t n, unsigned seed) {
  size_t i;
  unsigned x = seed * 2654435761u + 1u;
  for (i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    data[i] = (unsigned char)(x >> 16);
  }
}

static void TestGranularity(void) {
  const int64_t g = mmf_granularity();
  CHECK(g > 0);
  CHECK((g & (g - 1)) == 0);
}

/* Appends smaller than the growth step, across two rollovers, come back
 * byte for byte, and no segment passes the limit. */
static void TestStreamRoundTrip(void) {
  enum { kBlock = 40000, kBlocks = 60 };
  static unsigned char data[kBlock * kBlocks];
  static unsigned char back[kBlock * kBlocks + 1];
  char stem[512];
  size_t at = 0;
  int i;
  mmf_writer* w = mmf_create(1 << 20, 1 << 16);
  CHECK(w != NULL);
  if (w == NULL) return;
  Fill(data, sizeof data, 1);
  PathOf(stem, sizeof stem, "run");
  CHECK(mmf_open_utf8(w, stem, "dat", 0) == MMF_OK);
  for (i = 0; i < kBlocks; ++i) {
    CHECK(mmf_append(w, data + (size_t)i * kBlock, kBlock) == MMF_OK);
  }
  /* While open the last segment runs ahead of the data. */
  CHECK(Length("run2.dat") > 0);
  mmf_close(w);
  CHECK(Length("run.dat") > 0 && Length("run.dat") <= (1 << 20));
  CHECK(Length("run1.dat") > 0 && Length("run1.dat") <= (1 << 20));
  CHECK(Length("run3.dat") == -1);
  ReadInto("run.dat", back, sizeof back, &at);
  ReadInto("run1.dat", back, sizeof back, &at);
  ReadInto("run2.dat", back, sizeof back, &at);
  CHECK(at == sizeof data);
  CHECK(memcmp(back, data, sizeof data) == 0);
  mmf_destroy(w);
  RemoveAll();
}

/* The append result codes, each from the situation that produces it. */
static void TestAppendResults(void) {
  static unsigned char data[100];
  char stem[512];
  mmf_writer* w = mmf_create(1 << 20, 1 << 16);
  CHECK(w != NULL);
  if (w == NULL) return;
  PathOf(stem, sizeof stem, "codes");
  /* Not open: the count comes back; a negative one is refused as such
   * (handed back, it would read as MMF_MAPPING_FAILED). */
  CHECK(mmf_append(w, data, 100) == 100);
  CHECK(mmf_append(w, data, 0) == 0);
  CHECK(mmf_append(w, data, -1) == MMF_INVALID_ARGUMENT);
  CHECK(mmf_append(NULL, data, -2) == MMF_INVALID_ARGUMENT);
  CHECK(mmf_append_repeat(w, data, -1, 2) == MMF_INVALID_ARGUMENT);
  CHECK(Length("codes.dat") == -1);

  CHECK(mmf_open_utf8(w, stem, "dat", 1) == MMF_OK);
  CHECK(mmf_append(w, data, 0) == MMF_OK);
  CHECK(mmf_append(w, NULL, 10) == MMF_NULL_DATA);
  CHECK(mmf_append(w, data, -7) == -7);
  CHECK(mmf_append(w, data, 100) == MMF_OK);
  /* The repeated append: 3 more copies; nothing for a repeat count or a
   * byte count of 0 or less; the first failure comes back. */
  CHECK(mmf_append_repeat(w, data, 100, 3) == MMF_OK);
  CHECK(mmf_append_repeat(w, data, 100, 0) == MMF_OK);
  CHECK(mmf_append_repeat(w, data, 100, -2) == MMF_OK);
  CHECK(mmf_append_repeat(w, data, 0, 4) == MMF_OK);
  CHECK(mmf_append_repeat(w, NULL, 10, 2) == MMF_NULL_DATA);
  CHECK(mmf_append_repeat(w, data, -7, 2) == -7);
  mmf_close(w);
  CHECK(Length("codes.dat0") == 400);
  CHECK(mmf_append_repeat(w, data, 100, 2) == 100);
  CHECK(mmf_append_repeat(NULL, data, 100, 2) == 100);
  mmf_close(w);
  CHECK(Length("codes.dat0") == 400);
  CHECK(mmf_append(w, data, 100) == 100);
  mmf_close(w); /* a second close changes nothing */
  CHECK(Length("codes.dat0") == 400);
  mmf_destroy(w);

  /* A segment that cannot be created: the open reports nothing, appends
   * fail at the mapping object. */
  w = mmf_create(1 << 20, 1 << 16);
  PathOf(stem, sizeof stem, "missing/run");
  CHECK(mmf_open_utf8(w, stem, "dat", 0) == MMF_OK);
  CHECK(mmf_append(w, data, 100) == MMF_MAPPING_FAILED);
  CHECK(mmf_append(w, data, 100) == MMF_MAPPING_FAILED);
  /* Why: the directory does not exist. */
  CHECK(mmf_last_error(w) == ENOENT);
  {
    char why[512];
    const size_t n = mmf_last_error_message(w, why, sizeof why);
    CHECK(n == strlen(why));
    CHECK(strncmp(why, stem, strlen(stem)) == 0);
    CHECK(strstr(why, "No such file or directory (CreateFileW: open)") != NULL);
  }
  mmf_close(w);
  CHECK(mmf_append(w, data, 100) == 100);
  mmf_destroy(w);
  RemoveAll();
}

/* Null handles and arguments. */
static void TestNulls(void) {
  char stem[512];
  mmf_writer* w = mmf_create(1 << 20, 1 << 16);
  PathOf(stem, sizeof stem, "n");
  CHECK(mmf_open_utf8(NULL, stem, "dat", 0) == MMF_NULL_ARGUMENT);
  CHECK(mmf_open_utf8(w, NULL, "dat", 0) == MMF_NULL_ARGUMENT);
  CHECK(mmf_open_utf8(w, stem, NULL, 0) == MMF_NULL_ARGUMENT);
  CHECK(mmf_open_utf16(w, NULL, NULL, 0) == MMF_NULL_ARGUMENT);
  CHECK(mmf_append(NULL, stem, 5) == 5);
  mmf_close(NULL);
  mmf_destroy(NULL);
  CHECK(mmf_append(w, stem, 5) == 5); /* still not open */
  CHECK(CountEntries() == 0);
  mmf_destroy(w);
}

/* Names in UTF-8 and UTF-16 reach the disk as the same UTF-8 names;
 * invalid UTF-8 is refused and leaves the writer as it was. */
static void TestNames(void) {
  static const char* const kInvalid[] = {
      "bad\xC3\x28",         /* lead byte without continuation */
      "bad\xC0\xAF",         /* overlong "/" */
      "bad\xED\xA0\x80",     /* encoded surrogate */
      "bad\xF4\x90\x80\x80", /* past U+10FFFF */
      "bad\xE6\x97",         /* truncated at the end */
      "bad\xFF",
  };
  /* "Grüße-日本" */
  static const char kUtf8Name[] =
      "Gr\xC3\xBC\xC3\x9F"
      "e-\xE6\x97\xA5\xE6\x9C\xAC";
  static const uint16_t kUtf16Name[] = {'G', 'r', 0x00FC, 0x00DF, 'e', '-', 0x65E5, 0x672C, 0};
  char path8[512];
  char expect[512];
  uint16_t path16[600];
  size_t i;
  size_t n;
  mmf_writer* w = mmf_create(1 << 20, 1 << 16);

  for (i = 0; i < sizeof kInvalid / sizeof kInvalid[0]; ++i) {
    PathOf(path8, sizeof path8, kInvalid[i]);
    CHECK(mmf_open_utf8(w, path8, "dat", 0) == MMF_INVALID_NAME);
    CHECK(mmf_open_utf8(w, "ok", kInvalid[i], 0) == MMF_INVALID_NAME);
  }
  {
    /* Unpaired surrogates: refused at open with the same code as invalid
     * UTF-8, in the path and in the extension. */
    static const uint16_t kLoneHigh[] = {'a', 0xD800, 0};
    static const uint16_t kLoneLow[] = {0xDC00, 'b', 0};
    static const uint16_t kSwapped[] = {0xDE00, 0xD83D, 0};
    static const uint16_t kOk[] = {'o', 'k', 0};
    const uint16_t* bad16[3];
    bad16[0] = kLoneHigh;
    bad16[1] = kLoneLow;
    bad16[2] = kSwapped;
    for (i = 0; i < 3; ++i) {
      CHECK(mmf_open_utf16(w, bad16[i], kOk, 0) == MMF_INVALID_NAME);
      CHECK(mmf_open_utf16(w, kOk, bad16[i], 0) == MMF_INVALID_NAME);
    }
    /* Taken as the writer takes them: it opens, and the segment that
     * cannot be named fails the first append. */
    CHECK(mmf_open_utf16_as_writer(w, kLoneHigh, kOk, 0) == MMF_OK);
    CHECK(mmf_append(w, "x", 1) == MMF_MAPPING_FAILED);
    mmf_close(w);
  }
  CHECK(mmf_append(w, "x", 1) == 1); /* still not open */
  CHECK(CountEntries() == 0);

  PathOf(path8, sizeof path8, kUtf8Name);
  CHECK(mmf_open_utf8(w, path8, "d\xC3\xA4t", 0) == MMF_OK);
  CHECK(mmf_append(w, "abc", 3) == MMF_OK);
  mmf_close(w);
  snprintf(expect, sizeof expect, "%s.d\xC3\xA4t", kUtf8Name);
  CHECK(Length(expect) == 3);

  /* The same directory as UTF-16 (ASCII), then the name. */
  for (n = 0; g_dir[n] != '\0'; ++n) path16[n] = (uint16_t)(unsigned char)g_dir[n];
  path16[n++] = '/';
  for (i = 0; kUtf16Name[i] != 0; ++i) path16[n++] = kUtf16Name[i];
  path16[n] = 0;
  {
    static const uint16_t kExt[] = {'u', '1', '6', 0};
    CHECK(mmf_open_utf16(w, path16, kExt, 1) == MMF_OK);
    CHECK(mmf_append(w, "abcdef", 6) == MMF_OK);
    mmf_close(w);
    snprintf(expect, sizeof expect, "%s.u160", kUtf8Name);
    CHECK(Length(expect) == 6);
  }
  mmf_destroy(w);
  RemoveAll();
}

/* Every code of the list has a value of its own and a text; values outside
 * it read as such. */
static void TestResultCodes(void) {
#define MMF_TEST_VALUE(name, value, text) value,
  static const int kValues[] = {MMF_RESULTS(MMF_TEST_VALUE)};
#undef MMF_TEST_VALUE
  const size_t n = sizeof kValues / sizeof kValues[0];
  size_t i, j;
  for (i = 0; i < n; ++i) {
    CHECK(kValues[i] <= 0);
    CHECK(strcmp(mmf_result_text(kValues[i]), "unknown result") != 0);
    for (j = i + 1; j < n; ++j) CHECK(kValues[i] != kValues[j]);
  }
  CHECK(strcmp(mmf_result_text(MMF_NO_MEMORY), "out of memory") == 0);
  CHECK(strcmp(mmf_result_text(12), "count handed back") == 0);
  CHECK(strcmp(mmf_result_text(-1000), "unknown result") == 0);
}

/* Threads of this process, from /proc/self/status. */
static int Threads(void) {
  char line[256];
  int n = -1;
  FILE* f = fopen("/proc/self/status", "r");
  if (f == NULL) return -1;
  while (fgets(line, sizeof line, f) != NULL) {
    if (sscanf(line, "Threads: %d", &n) == 1) break;
  }
  fclose(f);
  return n;
}

/* Opens a writer made with the prefetch default given, appends the data and
 * returns the process's threads while the segment is open. */
static int ThreadsWhileOpen(int prefetch, const unsigned char* data, size_t n) {
  char stem[512];
  int open_threads;
  mmf_writer* w;
  PathOf(stem, sizeof stem, "prefetch");
  mmf_set_default_prefetch(prefetch);
  w = mmf_create(1LL << 30, 65536);
  mmf_set_default_prefetch(0);
  CHECK(w != NULL);
  CHECK(mmf_open_utf8(w, stem, "dat", 0) == MMF_OK);
  CHECK(mmf_append(w, data, (int64_t)n) == MMF_OK);
  open_threads = Threads();
  mmf_destroy(w);
  return open_threads;
}

/* The process default reaches writers made afterwards: one helper thread
 * per open segment, gone at the close; the bytes are the same. */
static void TestDefaultPrefetch(void) {
  unsigned char data[1000];
  unsigned char back[1000];
  size_t at = 0;
  int before;
  Fill(data, sizeof data, 9);
  /* Once first: a thread runtime's own helpers (a sanitizer's) start with
   * the first thread the process makes. */
  (void)ThreadsWhileOpen(1, data, sizeof data);
  before = Threads();
  CHECK(ThreadsWhileOpen(1, data, sizeof data) == before + 1);
  CHECK(Threads() == before);
  ReadInto("prefetch.dat", back, sizeof back, &at);
  CHECK(at == sizeof data && memcmp(back, data, sizeof data) == 0);
  /* Writers made after the default was put back start none. */
  CHECK(ThreadsWhileOpen(0, data, sizeof data) == before);
}

int main(void) {
  const char* base = getenv("MMF_TEST_TMPDIR");
  snprintf(g_dir, sizeof g_dir, "%s/mmf-capi-XXXXXX", base != NULL ? base : "/tmp");
  if (mkdtemp(g_dir) == NULL) {
    perror("mkdtemp");
    return 1;
  }
  TestGranularity();
  TestStreamRoundTrip();
  TestAppendResults();
  TestNulls();
  TestNames();
  TestResultCodes();
  TestDefaultPrefetch();
  RemoveAll();
  rmdir(g_dir);
  printf("%d passed, %d failed\n", g_passed, g_failed);
  return g_failed == 0 ? 0 : 1;
}
