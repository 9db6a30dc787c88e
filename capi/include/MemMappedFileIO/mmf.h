/* mmf.h: the C interface of MemMappedFileIO.
 *
 * A plain C view of the segmented mapped-file writer for C programs and for
 * the foreign-function interfaces of other languages (Python ctypes, .NET
 * P/Invoke, Rust). Every function has C linkage and a fixed-width signature,
 * and no C++ exception ever leaves one: a failure inside is turned into a
 * result code.
 *
 *   mmf_writer* w = mmf_create(1LL << 30, 64LL << 20);
 *   if (w == NULL) ...                        // out of memory
 *   if (mmf_open_utf8(w, "/data/run", "dat", 0) != MMF_OK) ...
 *   int64_t rc = mmf_append(w, buffer, n);    // MMF_OK when written
 *   mmf_close(w);                             // trims the last segment
 *   mmf_destroy(w);
 *
 * Segments are named as by the C++ writer: with the stem "/data/run" and the
 * extension "dat", run.dat, run1.dat, run2.dat, ...; with enumerate_extension
 * set, run.dat0, run.dat1, ...
 *
 * A writer serves one thread at a time. A call made while another thread's
 * call runs on the same writer is refused with MMF_IN_USE (the functions
 * that return nothing wait for that call instead; the queries return as for
 * NULL), never run beside it. mmf_granularity may be called from any thread.
 */
#ifndef MEMMAPPEDFILEIO_MMF_H_
#define MEMMAPPEDFILEIO_MMF_H_

#include <stddef.h>
#include <stdint.h>

#include "MemMappedFileIO/Export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque writer handle. */
typedef struct mmf_writer mmf_writer;

/* The result codes of the whole C interface (this header and
 * mmf_recording.h), each listed once with its meaning: one code per
 * meaning, whichever function returns it. MMF_RESULTS(X) calls
 * X(name, value, text) for each; the constants below and mmf_result_text
 * are made from it. 0 is success; every failure is negative. mmf_append
 * also hands back a positive count (see there). The first three are the
 * native writer's own append results, with their values. */
#define MMF_RESULTS(X)                                                                      \
  X(MMF_OK, 0, "success")                                                                   \
  X(MMF_MAPPING_FAILED, -1, "no mapping object over the segment (it could not be created)") \
  X(MMF_VIEW_FAILED, -2, "no view of the segment could be mapped (it could not be grown)")  \
  X(MMF_NULL_DATA, -3, "null data with a positive count")                                   \
  X(MMF_NO_MEMORY, -4, "out of memory")                                                     \
  X(MMF_NULL_ARGUMENT, -5, "a null handle or name")                                         \
  X(MMF_INVALID_NAME, -6, "a name that is not valid UTF-8 or UTF-16")                       \
  X(MMF_INVALID_ARGUMENT, -7, "an option or index out of range")                            \
  X(MMF_BUSY, -8, "a live recorder or writer holds the recording")                          \
  X(MMF_NO_RECORD, -9, "the recording has no record")                                       \
  X(MMF_BAD_RECORD, -10, "a record this version cannot read")                               \
  X(MMF_MISSING_SEGMENT, -11, "a segment of the recording is missing or too short")         \
  X(MMF_IO_ERROR, -12, "a system call failed")                                              \
  X(MMF_NOT_OPEN, -13, "the recorder or reader is not open")                                \
  X(MMF_NOT_FOUND, -14, "no file of the recording exists")                                  \
  X(MMF_BAD_CHECKSUM, -15, "a segment's bytes do not match the checksum its record holds")  \
  X(MMF_EXISTS, -16, "a recording of the names exists (continue or replace it)")            \
  X(MMF_IN_USE, -17, "another thread's call on the same object is in flight")

#define MMF_RESULT_ENUMERATOR(name, value, text) name = (value),
typedef enum mmf_result { MMF_RESULTS(MMF_RESULT_ENUMERATOR) } mmf_result;
#undef MMF_RESULT_ENUMERATOR

/* The meaning of a result code as a short line of text, e.g. "out of
 * memory" for MMF_NO_MEMORY; "success" for 0 and "count handed back" for a
 * positive value (mmf_append's); "unknown result" for a value outside the
 * list. Static storage: never freed. */
MMF_API const char* mmf_result_text(int64_t result);

/* The names these codes had before they came from one list; new code uses
 * the names above. */
#define MMF_APPEND_OK MMF_OK
#define MMF_APPEND_MAPPING_FAILED MMF_MAPPING_FAILED
#define MMF_APPEND_VIEW_FAILED MMF_VIEW_FAILED
#define MMF_APPEND_NULL_DATA MMF_NULL_DATA
#define MMF_APPEND_NO_MEMORY MMF_NO_MEMORY
#define MMF_OPEN_OK MMF_OK
#define MMF_OPEN_NULL_ARGUMENT MMF_NULL_ARGUMENT
#define MMF_OPEN_INVALID_NAME MMF_INVALID_NAME
#define MMF_OPEN_NO_MEMORY MMF_NO_MEMORY

/* Creates a writer with a segment size limit and a growth step, both in
 * bytes. The growth step is cut down to a whole multiple of the allocation
 * granularity, never below one granule. Creates no file.
 * Returns the writer, or NULL when memory runs out. */
MMF_API mmf_writer* mmf_create(int64_t maximum_file_size, int64_t file_size_increase_steps);

/* Opens the writer on a path without extension and an extension without the
 * full stop, both null-terminated UTF-8, and creates the first segment.
 * A segment that cannot be created (missing directory, no permission, held
 * by another writer) is not reported here: it shows as
 * MMF_MAPPING_FAILED at the first mmf_append. An open writer finishes
 * its current segment first and its counter runs on.
 * Returns MMF_OK, or MMF_NULL_ARGUMENT or MMF_INVALID_NAME,
 * on which the writer is left as it was, or MMF_NO_MEMORY, after which
 * the writer must be closed (mmf_close) before it is used again. */
MMF_API int mmf_open_utf8(mmf_writer* writer, const char* path_without_extension,
                          const char* extension, int enumerate_extension);

/* As mmf_open_utf8, with null-terminated UTF-16 names (native byte order).
 * A name with an unpaired surrogate is refused with MMF_INVALID_NAME,
 * the writer left as it was. */
MMF_API int mmf_open_utf16(mmf_writer* writer, const uint16_t* path_without_extension,
                           const uint16_t* extension, int enumerate_extension);

/* As mmf_open_utf16, but takes the names as the C++ writer's OpenWriterW
 * does, for bindings that keep its behaviour: a name with an unpaired
 * surrogate opens the writer, and its segment, which cannot be named, shows
 * as MMF_MAPPING_FAILED at the first mmf_append. */
MMF_API int mmf_open_utf16_as_writer(mmf_writer* writer, const uint16_t* path_without_extension,
                                     const uint16_t* extension, int enumerate_extension);

/* Appends count bytes from data to the stream.
 * Returns MMF_OK when every byte was written (also for a count of 0
 * on an open writer); count unchanged when the writer is not open or is
 * NULL, or when count is 0; MMF_INVALID_ARGUMENT for a negative count
 * (nothing written); MMF_IN_USE while another thread's call runs on the
 * writer (nothing written); or MMF_MAPPING_FAILED, MMF_VIEW_FAILED,
 * MMF_NULL_DATA or MMF_NO_MEMORY (naming the next segment at a rollover).
 * After a failure the bytes of the call that went in before it stay in the
 * segment; the result does not say how many they were.
 * REQUIRES: data addresses count readable bytes. */
MMF_API int64_t mmf_append(mmf_writer* writer, const void* data, int64_t count);

/* mmf_append's common case alone, for callers that make the call cheaper
 * when it cannot block (.NET's SuppressGCTransition): the append of a block
 * that fits in the granule written last. It makes no system call and never
 * waits; the copy is guarded as mmf_append's is.
 * Returns MMF_OK: every byte written, as mmf_append writes it.
 * Returns MMF_VIEW_FAILED: the copy faulted (the segment was cut under its
 *   view), as mmf_append returns it.
 * Returns MMF_NOT_INLINE: nothing done; the append is mmf_append's to make
 *   (it needs a new granule, a rollover, a growth, or the writer is not
 *   open, NULL or in another thread's call, or count is 0 or negative).
 * REQUIRES: data addresses count readable bytes. */
#define MMF_NOT_INLINE INT64_MIN
MMF_API int64_t mmf_append_inline(mmf_writer* writer, const void* data, int64_t count);

/* Appends the same count bytes from data repeat times in a row, stopping at
 * the first result other than MMF_OK and returning it. Returns
 * MMF_OK when every repetition was written or repeat is 0 or less;
 * otherwise as mmf_append (for a writer that is not open, the count; for a
 * negative count, MMF_INVALID_ARGUMENT).
 * REQUIRES: data addresses count readable bytes. */
MMF_API int64_t mmf_append_repeat(mmf_writer* writer, const void* data, int64_t count,
                                  int32_t repeat);

/* Trims the current segment to the bytes written and closes it; the next
 * open starts again at the first name. Allowed in any state, any number of
 * times; does nothing for NULL. Waits for a call another thread is making on
 * the writer to end first. */
MMF_API void mmf_close(mmf_writer* writer);

/* From the first call on, a normal exit of the process (exit(), a return
 * from main) closes every writer and recorder still open, as mmf_close and
 * mmf_recorder_close close them (after a call in flight): after what runs
 * before exit() itself (.NET's ProcessExit handlers, which may still
 * append) and the exit handlers registered after this call. The objects
 * stay their owners' to release; a call after it finds them closed. A
 * process killed, or ended by _exit, closes nothing. */
MMF_API void mmf_close_at_exit(void);

/* Closes the writer as mmf_close does (waiting as it does) and releases it.
 * NULL is allowed. The handle is invalid afterwards. */
MMF_API void mmf_destroy(mmf_writer* writer);

/* The errno of the last failure this writer saw (a segment that could not
 * be created or grown, a piece that could not be mapped), captured where it
 * happened; 0 before any failure, after an open from the closed state, and
 * for NULL. After MMF_MAPPING_FAILED or MMF_VIEW_FAILED it says
 * why, e.g. ENOSPC, EISDIR, EACCES, EWOULDBLOCK (held by another writer) or
 * EFBIG. */
MMF_API int mmf_last_error(const mmf_writer* writer);

/* The same failure as one line of UTF-8 for people, e.g.
 * "/data/run.dat: Is a directory (CreateFileW: open)", written to buf as
 * snprintf does: at most size - 1 bytes and a terminating null (nothing
 * when size is 0; buf may then be NULL). Returns the length of the whole
 * line, so a result of size or more means it was cut; 0 and an empty string
 * when there was no failure. */
MMF_API size_t mmf_last_error_message(const mmf_writer* writer, char* buf, size_t size);

/* The prefetch setting that writers made afterwards start with: by
 * mmf_create, by mmf_recorder_open (unless its options say otherwise) and
 * by the bindings over them. With it on, each segment a writer creates gets
 * one helper thread that maps and faults in the next 2 MiB of the segment
 * ahead of the appends; results and call order stay the same. Off unless
 * set; a writer keeps the setting it was made with. Any thread. */
MMF_API void mmf_set_default_prefetch(int enabled);

/* The system allocation granularity in bytes: width and alignment of every
 * mapped view and the unit of the growth step. */
MMF_API int64_t mmf_granularity(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* MEMMAPPEDFILEIO_MMF_H_ */
