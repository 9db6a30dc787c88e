/* The recording C interface from a program compiled as C: recorder, lock,
 * reader, recovery after a simulated crash, follow mode, removal. Exits 0
 * when every check holds and prints the first that does not. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "MemMappedFileIO/mmf.h"
#include "MemMappedFileIO/mmf_recording.h"

/* A failed check ends the process with status 1. In a forked child that status reaches the parent,
   whose WEXITSTATUS check then fails too. The temporary directory stays behind. */
#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      exit(1);                                                                 \
    }                                                                          \
  } while (0)

/* kTotal is 328001, deliberately no multiple of kG, so the data ends 321 bytes into a growth step. */
enum { kG = 65536, kTotal = 5 * kG + 321 };
static unsigned char data[kTotal];
static unsigned char back[kTotal + 100];

/* The child of the exit test: a writer and a recorder left open at exit,
 * and an exit handler registered after mmf_close_at_exit that appends a
 * trailer to both (it runs first, as the handlers of a runtime's own exit
 * do). */
static mmf_writer* exit_writer;
static mmf_recorder* exit_recorder;

static void AppendTrailer(void) {
  if (mmf_append(exit_writer, "-end", 4) != 0) _exit(3);
  if (mmf_recorder_append(exit_recorder, "-end", 4) != MMF_OK) _exit(4);
}

static void ExitOpen(const char* dir) {
  char path[300];
  snprintf(path, sizeof path, "%s/exit", dir);
  exit_writer = mmf_create(1 << 30, kG);
  exit_recorder = mmf_recorder_create();
  mmf_close_at_exit();
  mmf_close_at_exit(); /* once is enough; twice changes nothing */
  if (mmf_open_utf8(exit_writer, path, "dat", 0) != MMF_OK) _exit(2);
  if (mmf_append(exit_writer, "0123456789", 10) != 0) _exit(2);
  snprintf(path, sizeof path, "%s/exitrec", dir);
  if (mmf_recorder_open(exit_recorder, path, "dat", 0, NULL) != MMF_OK) _exit(2);
  if (mmf_recorder_append(exit_recorder, "abcde", 5) != MMF_OK) _exit(2);
  atexit(AppendTrailer);
  exit(0);
}

/* Reads from the reader's current position until 0, always filling `back` from its start, so
   compare before the next call. A negative result is an error code; it ends the loop and fails the
   check. */
static int64_t ReadAll(mmf_reader* rd) {
  int64_t at = 0, n;
  while ((n = mmf_reader_read(rd, back + at, 4000)) > 0) at += n;
  CHECK(n == 0);
  return at;
}

/* Whether the file at path holds exactly the n bytes at expected. */
static int Holds(const char* path, const unsigned char* expected, size_t n) {
  unsigned char got[64];
  FILE* f = fopen(path, "rb");
  size_t k;
  if (f == NULL) return 0;
  k = fread(got, 1, sizeof got, f);
  fclose(f);
  return k == n && memcmp(got, expected, n) == 0;
}

static void WriteBytes(const char* path, const unsigned char* bytes, size_t n) {
  FILE* f = fopen(path, "wb");
  CHECK(f != NULL && fwrite(bytes, 1, n, f) == n && fclose(f) == 0);
}

/* Replaces (or starts) the recording of stem with kTotal bytes. */
static void Record(const char* stem, int close_it) {
  mmf_recorder_options o;
  mmf_recorder* r = mmf_recorder_create();
  int64_t at;
  CHECK(r != NULL);
  mmf_recorder_options_init(&o);
  o.maximum_file_size = 2 * kG;
  o.file_size_increase_steps = kG;
  CHECK(mmf_recorder_replace(r, stem, "dat", 0, &o) == MMF_OK);
  for (at = 0; at < kTotal; at += 10000) {
    const int64_t n = kTotal - at < 10000 ? kTotal - at : 10000;
    CHECK(mmf_recorder_append(r, data + at, n) == MMF_OK);
  }
  CHECK(mmf_recorder_total(r) == kTotal);
  CHECK(mmf_recorder_segment_counter(r) >= 2);
  if (!close_it) _exit(0); /* as a crash leaves it */
  CHECK(mmf_recorder_close(r) == MMF_OK);
  mmf_recorder_destroy(r);
}

int main(void) {
  char dir[] = "/tmp/mmf-crec-XXXXXX";
  char stem[256], message[256], path[300], target[300], link_path[300];
  mmf_recorder_options o;
  int i, status;
  pid_t pid;
  int go[2];
  mmf_recorder *r, *second;
  mmf_reader* rd;
  mmf_recovery_report report;
  int32_t counter;
  int64_t size, length, before;
  struct timespec now;

  CHECK(mkdtemp(dir) != NULL);
  snprintf(stem, sizeof stem, "%s/run", dir);
  for (i = 0; i < kTotal; ++i) data[i] = (unsigned char)(i * 131 + 7);

  /* A clean recording, read back in counter order. */
  CHECK(clock_gettime(CLOCK_REALTIME, &now) == 0);
  before = (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
  Record(stem, 1);
  rd = mmf_reader_create();
  CHECK(mmf_reader_open(rd, stem, "dat", 0) == MMF_OK);
  CHECK(mmf_reader_has_record(rd) == 1 && mmf_reader_record_state(rd) == 2);
  CHECK(mmf_reader_segment_count(rd) >= 3);
  CHECK(mmf_reader_segment(rd, 0, &counter, &size, &length) == MMF_OK);
  CHECK(counter == 0 && size == length);
  CHECK(mmf_reader_segment(rd, 99, NULL, NULL, NULL) == MMF_INVALID_ARGUMENT);
  CHECK(ReadAll(rd) == kTotal && memcmp(back, data, kTotal) == 0);

  /* Slices: across a segment boundary, one running past the end, one past
     it refused. */
  CHECK(mmf_reader_open_slice(rd, stem, "dat", 0, length - 3, 10) == MMF_OK);
  CHECK(mmf_reader_position(rd) == length - 3);
  CHECK(ReadAll(rd) == 10 && memcmp(back, data + length - 3, 10) == 0);
  CHECK(mmf_reader_position(rd) == length + 7);
  CHECK(mmf_reader_open_slice(rd, stem, "dat", 0, kTotal - 4, MMF_TO_END) == MMF_OK);
  CHECK(ReadAll(rd) == 4 && memcmp(back, data + kTotal - 4, 4) == 0);
  CHECK(mmf_reader_open_slice(rd, stem, "dat", 0, 5, 1 << 30) == MMF_OK);
  CHECK(ReadAll(rd) == kTotal - 5 && memcmp(back, data + 5, kTotal - 5) == 0);
  CHECK(mmf_reader_open_slice(rd, stem, "dat", 0, kTotal + 1, 1) == MMF_INVALID_ARGUMENT);
  CHECK(mmf_reader_last_error_message(rd, message, sizeof message) > 0);
  CHECK(strstr(message, "past the end") != NULL);
  CHECK(mmf_reader_read(rd, back, 1) == MMF_NOT_OPEN);
  CHECK(mmf_reader_open_slice(rd, stem, "dat", 0, 0, -2) == MMF_INVALID_ARGUMENT);
  CHECK(mmf_reader_open_slice(NULL, stem, "dat", 0, 0, 1) == MMF_NULL_ARGUMENT);

  /* Segment times: every segment of the recording made after `before` has
     its first byte's time, each finished one its last, in order. */
  CHECK(mmf_reader_open(rd, stem, "dat", 0) == MMF_OK);
  {
    int64_t first, last, previous = before;
    const int32_t n = mmf_reader_segment_count(rd);
    for (i = 0; i < n; ++i) {
      CHECK(mmf_reader_segment_times(rd, i, &first, &last) == MMF_OK);
      CHECK(first >= previous && last >= first);
      previous = last;
    }
    CHECK(mmf_reader_segment_times(rd, n, &first, &last) == MMF_INVALID_ARGUMENT);
    CHECK(mmf_reader_segment_times(rd, -1, NULL, NULL) == MMF_INVALID_ARGUMENT);
    CHECK(mmf_reader_segment_times(NULL, 0, NULL, NULL) == MMF_INVALID_ARGUMENT);
  }
  mmf_reader_destroy(rd);

  /* Following from the end: the bytes committed before are passed over,
     those after are read; an unknown flag is refused. */
  {
    mmf_recorder_options lo;
    mmf_recorder_options_init(&lo);
    lo.maximum_file_size = 2 * kG;
    lo.file_size_increase_steps = kG;
    snprintf(path, sizeof path, "%s/live", dir);
    r = mmf_recorder_create();
    rd = mmf_reader_create();
    CHECK(mmf_recorder_open(r, path, "dat", 0, &lo) == MMF_OK);
    CHECK(mmf_recorder_append(r, data, 3 * kG) == MMF_OK);
    CHECK(mmf_reader_follow_flags(rd, path, "dat", 0, 1, 0, 2) == MMF_INVALID_ARGUMENT);
    CHECK(mmf_reader_follow_flags(rd, path, "dat", 0, 1, 0, MMF_FOLLOW_FROM_END) == MMF_OK);
    CHECK(mmf_reader_position(rd) == 3 * kG);
    CHECK(mmf_recorder_append(r, data + 3 * kG, 100) == MMF_OK);
    CHECK(mmf_recorder_close(r) == MMF_OK);
    CHECK(ReadAll(rd) == 100 && memcmp(back, data + 3 * kG, 100) == 0);
    CHECK(mmf_reader_follow_flags(rd, path, "dat", 0, 1, 0, 0) == MMF_OK);
    CHECK(ReadAll(rd) == 3 * kG + 100 && memcmp(back, data, 3 * kG + 100) == 0);
    mmf_reader_destroy(rd);
    mmf_recorder_destroy(r);
    CHECK(mmf_recording_remove(path, "dat", 0) == MMF_OK);
  }

  /* An earlier recording is never started over: a new one is refused,
     naming the other ways, and its bytes stay; continue carries it on;
     replace removes its files, never a file beside them or a link's
     target, and starts afresh. */
  mmf_recorder_options_init(&o);
  o.maximum_file_size = 2 * kG;
  o.file_size_increase_steps = kG;
  r = mmf_recorder_create();
  rd = mmf_reader_create();
  CHECK(mmf_recorder_open(r, stem, "dat", 0, &o) == MMF_EXISTS);
  CHECK(mmf_recorder_last_error_message(r, message, sizeof message) > 0);
  CHECK(strstr(message, "continue") != NULL && strstr(message, "replace") != NULL);
  CHECK(mmf_reader_open(rd, stem, "dat", 0) == MMF_OK);
  CHECK(ReadAll(rd) == kTotal && memcmp(back, data, kTotal) == 0);
  CHECK(mmf_recorder_continue(r, stem, "dat", 0, &o) == MMF_OK);
  CHECK(mmf_recorder_append(r, data, 100) == MMF_OK);
  CHECK(mmf_recorder_close(r) == MMF_OK);
  CHECK(mmf_reader_open(rd, stem, "dat", 0) == MMF_OK);
  CHECK(ReadAll(rd) == kTotal + 100 && memcmp(back, data, kTotal) == 0 &&
        memcmp(back + kTotal, data, 100) == 0);
  snprintf(path, sizeof path, "%s/run.txt", dir);
  WriteBytes(path, data, 5);
  snprintf(target, sizeof target, "%s/target", dir);
  WriteBytes(target, data + 9, 9);
  snprintf(link_path, sizeof link_path, "%s/run9.dat", dir);
  CHECK(symlink(target, link_path) == 0);
  CHECK(mmf_recorder_replace(r, stem, "dat", 0, &o) == MMF_OK);
  CHECK(mmf_recorder_append(r, data + 1, 7) == MMF_OK);
  CHECK(mmf_recorder_close(r) == MMF_OK);
  CHECK(mmf_reader_open(rd, stem, "dat", 0) == MMF_OK);
  CHECK(ReadAll(rd) == 7 && memcmp(back, data + 1, 7) == 0);
  CHECK(Holds(path, data, 5) && Holds(target, data + 9, 9) && Holds(link_path, data + 9, 9));
  CHECK(unlink(link_path) == 0 && unlink(path) == 0 && unlink(target) == 0);
  /* Only segment 0, no record: refused, and nothing to continue. */
  snprintf(path, sizeof path, "%s/only.dat", dir);
  snprintf(link_path, sizeof link_path, "%s/only", dir);
  WriteBytes(path, data, 3);
  CHECK(mmf_recorder_open(r, link_path, "dat", 0, NULL) == MMF_EXISTS);
  CHECK(mmf_recorder_continue(r, link_path, "dat", 0, NULL) == MMF_EXISTS);
  CHECK(Holds(path, data, 3));
  CHECK(mmf_recorder_replace(r, link_path, "dat", 0, NULL) == MMF_OK);
  CHECK(mmf_recorder_close(r) == MMF_OK);
  CHECK(mmf_recording_remove(link_path, "dat", 0) == MMF_OK);
  mmf_reader_destroy(rd);

  /* The lock: a second recorder is refused and says why, and replacing or
     continuing the held recording is refused as well. */
  second = mmf_recorder_create();
  CHECK(mmf_recorder_replace(r, stem, "dat", 0, NULL) == MMF_OK);
  CHECK(mmf_recorder_open(second, stem, "dat", 0, NULL) == MMF_BUSY);
  CHECK(mmf_recorder_last_error_message(second, message, sizeof message) > 0);
  CHECK(strstr(message, "live recorder") != NULL);
  CHECK(mmf_recorder_replace(second, stem, "dat", 0, NULL) == MMF_BUSY);
  CHECK(mmf_recorder_continue(second, stem, "dat", 0, NULL) == MMF_BUSY);
  CHECK(mmf_recover(stem, "dat", 0, NULL, NULL, 0) == MMF_BUSY);
  CHECK(mmf_recording_remove(stem, "dat", 0) == MMF_BUSY);
  mmf_recorder_destroy(r);
  mmf_recorder_destroy(second);

  /* A recorder that died: recovery cuts the zero tail, once. */
  fflush(NULL);
  pid = fork();
  if (pid == 0) Record(stem, 0);
  CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
  CHECK(mmf_recover(stem, "dat", 0, &report, message, sizeof message) == MMF_OK);
  CHECK(report.had_record == 1 && report.was_closed == 0 && report.bytes_cut > 0);
  CHECK(report.total == kTotal && strstr(message, "cut") != NULL);
  CHECK(mmf_recover(stem, "dat", 0, &report, NULL, 0) == MMF_OK && report.was_closed == 1);
  rd = mmf_reader_create();
  CHECK(mmf_reader_open(rd, stem, "dat", 0) == MMF_OK);
  CHECK(ReadAll(rd) == kTotal && memcmp(back, data, kTotal) == 0);

  /* Following a recording written by another process, which starts it
     when the follower is about to wait for it. */
  CHECK(mmf_recording_remove(stem, "dat", 0) == MMF_OK);
  CHECK(pipe(go) == 0);
  fflush(NULL);
  pid = fork();
  if (pid == 0) {
    char mark;
    close(go[1]);
    if (read(go[0], &mark, 1) != 1) _exit(2);
    Record(stem, 1);
    _exit(0);
  }
  close(go[0]);
  CHECK(write(go[1], "g", 1) == 1);
  close(go[1]);
  CHECK(mmf_reader_follow(rd, stem, "dat", 0, 1, 10000) == MMF_OK);
  CHECK(ReadAll(rd) == kTotal && memcmp(back, data, kTotal) == 0);
  CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
  mmf_reader_destroy(rd);

  /* Writers and recorders still open at a normal exit are closed after the
     exit handlers registered later: the trailer is in both, the segments
     are trimmed and the record says closed. */
  fflush(NULL);
  pid = fork();
  if (pid == 0) ExitOpen(dir);
  CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
  snprintf(path, sizeof path, "%s/exit.dat", dir);
  CHECK(Holds(path, (const unsigned char*)"0123456789-end", 14));
  snprintf(path, sizeof path, "%s/exitrec.dat", dir);
  CHECK(Holds(path, (const unsigned char*)"abcde-end", 9));
  snprintf(path, sizeof path, "%s/exitrec", dir);
  CHECK(mmf_recover(path, "dat", 0, &report, NULL, 0) == MMF_OK && report.was_closed == 1);
  CHECK(report.total == 9);
  CHECK(mmf_recording_remove(path, "dat", 0) == MMF_OK);
  snprintf(path, sizeof path, "%s/exit.dat", dir);
  CHECK(unlink(path) == 0);

  /* No record, null arguments, a missing recording. */
  CHECK(mmf_recording_remove(stem, "dat", 0) == MMF_OK);
  CHECK(mmf_recover(stem, "dat", 0, &report, message, sizeof message) == MMF_NO_RECORD);
  CHECK(report.had_record == 0 && strstr(message, "no record") != NULL);
  CHECK(mmf_recorder_open(NULL, stem, "dat", 0, NULL) == MMF_NULL_ARGUMENT);
  CHECK(mmf_recorder_append(NULL, data, 5) == 5);
  rd = mmf_reader_create();
  CHECK(mmf_reader_open(rd, stem, "dat", 0) == MMF_NOT_FOUND);
  CHECK(mmf_reader_last_error(rd) == MMF_NOT_FOUND);
  CHECK(mmf_reader_last_error_message(rd, message, sizeof message) > 0);
  CHECK(mmf_reader_read(NULL, back, 10) == MMF_NULL_ARGUMENT);
  CHECK(mmf_reader_open(rd, NULL, "dat", 0) == MMF_NULL_ARGUMENT);
  CHECK(mmf_reader_follow(rd, stem, "dat", 0, -1, 0) == MMF_INVALID_ARGUMENT);
  mmf_reader_destroy(rd);

  /* Each kind of bad argument has its own code, before anything is made. */
  r = mmf_recorder_create();
  CHECK(mmf_recorder_open(r, NULL, "dat", 0, NULL) == MMF_NULL_ARGUMENT);
  CHECK(mmf_recorder_open(r, "\xC3(", "dat", 0, NULL) == MMF_INVALID_NAME);
  CHECK(mmf_recover("\xC3(", "dat", 0, NULL, NULL, 0) == MMF_INVALID_NAME);
  CHECK(mmf_recording_remove(stem, NULL, 0) == MMF_NULL_ARGUMENT);
  {
    mmf_recorder_options o;
    mmf_recorder_options_init(&o);
    CHECK(o.prefetch == -1);
    o.durability = 7;
    CHECK(mmf_recorder_open(r, stem, "dat", 0, &o) == MMF_INVALID_ARGUMENT);
    mmf_recorder_options_init(&o);
    o.prefetch = 2;
    CHECK(mmf_recorder_open(r, stem, "dat", 0, &o) == MMF_INVALID_ARGUMENT);
    /* A negative count or size is refused as such, never handed back (as a
       count it would read as another code) nor taken as 0; nothing is
       written or read. */
    mmf_recorder_options_init(&o);
    o.flush_bytes = -1;
    CHECK(mmf_recorder_open(r, stem, "dat", 0, &o) == MMF_INVALID_ARGUMENT);
    mmf_recorder_options_init(&o);
    o.maximum_file_size = -1;
    CHECK(mmf_recorder_open(r, stem, "dat", 0, &o) == MMF_INVALID_ARGUMENT);
    CHECK(mmf_recorder_append(NULL, data, -1) == MMF_INVALID_ARGUMENT);
    /* With prefetch on, the recording is the same bytes. */
    mmf_recorder_options_init(&o);
    o.prefetch = 1;
    o.maximum_file_size = 2 * kG;
    o.file_size_increase_steps = kG;
    CHECK(mmf_recorder_open(r, stem, "dat", 0, &o) == MMF_OK);
    CHECK(mmf_recorder_append(r, data, -1) == MMF_INVALID_ARGUMENT);
    CHECK(mmf_recorder_append(r, data, INT64_MIN) == MMF_INVALID_ARGUMENT);
    CHECK(mmf_recorder_total(r) == 0);
    CHECK(mmf_recorder_append(r, data, kTotal) == MMF_OK);
    CHECK(mmf_recorder_sync(r) == MMF_OK);
    CHECK(mmf_recorder_close(r) == MMF_OK);
    CHECK(mmf_recorder_sync(r) == MMF_NOT_OPEN);
    CHECK(mmf_recorder_sync(NULL) == MMF_NOT_OPEN);
    rd = mmf_reader_create();
    CHECK(mmf_reader_open(rd, stem, "dat", 0) == MMF_OK);
    CHECK(mmf_reader_read(rd, back, -1) == MMF_INVALID_ARGUMENT);
    CHECK(mmf_reader_read(rd, NULL, -1) == MMF_INVALID_ARGUMENT);
    CHECK(mmf_reader_position(rd) == 0);
    CHECK(ReadAll(rd) == kTotal && memcmp(back, data, kTotal) == 0);
    mmf_reader_destroy(rd);
    CHECK(mmf_recording_remove(stem, "dat", 0) == MMF_OK);
  }
  mmf_recorder_destroy(r);
  CHECK(rmdir(dir) == 0);
  puts("capi recording: ok");
  return 0;
}
