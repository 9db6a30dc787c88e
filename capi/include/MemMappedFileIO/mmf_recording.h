/* mmf_recording.h: the C interface of MemMappedFileIO's recordings.
 *
 * A recorder is a writer that keeps a commit record beside its segments
 * (STEM.EXT.mmfrec, or STEM.EXT#.mmfrec with the counter in the extension):
 * after a crash the record names the exact end of the data, recovery trims
 * the last segment to it, and a reader reads the segments back in counter
 * order, also while they are written (follow mode).
 *
 *   mmf_recorder* r = mmf_recorder_create();
 *   if (mmf_recorder_open(r, "/data/run", "dat", 0, NULL) != MMF_OK) {
 *     char why[256];
 *     mmf_recorder_last_error_message(r, why, sizeof why);
 *   }
 *   mmf_recorder_append(r, buffer, n);        MMF_OK when written
 *   mmf_recorder_close(r);                    trims; the record says closed
 *   mmf_recorder_destroy(r);
 *
 *   mmf_reader* rd = mmf_reader_create();
 *   mmf_reader_follow(rd, "/data/run", "dat", 0, 0, 0);
 *   while ((n = mmf_reader_read(rd, buf, sizeof buf)) > 0) consume(buf, n);
 *   mmf_reader_destroy(rd);
 *
 * Names are null-terminated UTF-8. No C++ exception leaves any function:
 * out of memory is a result code. A recorder or a reader serves one thread
 * at a time; mmf_reader_stop may be called from any thread. A call made
 * while another thread's call runs on the same recorder or reader is
 * refused with MMF_IN_USE, never run beside it: it changes nothing (the
 * queries return as for NULL; destroy waits for that call to end). Every
 * count, size and index argument is checked: a negative one is
 * MMF_INVALID_ARGUMENT.
 */
#ifndef MEMMAPPEDFILEIO_MMF_RECORDING_H_
#define MEMMAPPEDFILEIO_MMF_RECORDING_H_

#include <stddef.h>
#include <stdint.h>

#include "MemMappedFileIO/Export.h"
#include "MemMappedFileIO/mmf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mmf_recorder mmf_recorder;
typedef struct mmf_reader mmf_reader;

/* The recording functions return the result codes of mmf.h (MMF_OK, or a
 * negative MMF_ code); mmf_recorder_append returns what mmf_append returns.
 * The names these codes had before they came from one list: */
#define MMF_REC_OK MMF_OK
#define MMF_REC_INVALID_ARGUMENT MMF_INVALID_ARGUMENT
#define MMF_REC_BUSY MMF_BUSY
#define MMF_REC_NO_RECORD MMF_NO_RECORD
#define MMF_REC_BAD_RECORD MMF_BAD_RECORD
#define MMF_REC_MISSING_SEGMENT MMF_MISSING_SEGMENT
#define MMF_REC_IO_ERROR MMF_IO_ERROR
#define MMF_REC_NOT_OPEN MMF_NOT_OPEN
#define MMF_REC_NO_MEMORY MMF_NO_MEMORY
#define MMF_REC_NOT_FOUND MMF_NOT_FOUND

/* Durability modes (mmf_recorder_options.durability). */
#define MMF_DURABILITY_NONE 0     /* nothing flushed; survives a process crash */
#define MMF_DURABILITY_SEGMENT 1  /* each closed segment flushed, then the record */
#define MMF_DURABILITY_PERIODIC 2 /* closed segments and the written range every N ms or bytes */

typedef struct mmf_recorder_options {
  int64_t maximum_file_size;        /* segment size limit (default 1 GiB) */
  int64_t file_size_increase_steps; /* growth step (default 64 MiB) */
  int32_t durability;               /* MMF_DURABILITY_ (default NONE) */
  int64_t flush_interval_ms;        /* PERIODIC: at least this often (1000) */
  int64_t flush_bytes;              /* PERIODIC: and every this many bytes (64 MiB) */
  int32_t prefetch;                 /* 1 on, 0 off, -1 (default): the process
                                       default (mmf_set_default_prefetch) */
} mmf_recorder_options;

/* Fills *options with the defaults. */
MMF_API void mmf_recorder_options_init(mmf_recorder_options* options);

/* A recorder; NULL when out of memory. Creates no file. */
MMF_API mmf_recorder* mmf_recorder_create(void);

/* Starts a new recording: takes the recording's lock, writes a fresh record
 * and opens the writer (segment 0 is created). Never over an earlier
 * recording: MMF_EXISTS when a record that holds anything, or a regular
 * file at segment 0's name, exists (the files stay as they are; the message names
 * mmf_recorder_continue's and mmf_recorder_replace's ways). options may be
 * NULL for the defaults. MMF_NULL_ARGUMENT for a null recorder or name,
 * MMF_INVALID_NAME for a name that is not UTF-8, MMF_INVALID_ARGUMENT for
 * options out of range; MMF_BUSY when another recorder (in any process)
 * holds the recording or this one is open; MMF_IO_ERROR when the record
 * cannot be made (a missing directory, say). */
MMF_API int mmf_recorder_open(mmf_recorder* recorder, const char* path_without_extension,
                              const char* extension, int enumerate_extension,
                              const mmf_recorder_options* options);

/* Carries on the recording of the names: this run's segments follow its
 * last one and its stream and totals run on (a recording whose recorder
 * died is recovered first); without one it starts a new recording as
 * mmf_recorder_open does. options may be NULL for the defaults.
 * Returns MMF_OK: open, after the recording's last segment.
 * Returns MMF_INVALID_ARGUMENT: options that are not the recording's
 *   (segment size limit, growth step; the message names both).
 * Returns MMF_BUSY: a live recorder holds the recording.
 * Returns MMF_BAD_RECORD: a record of an older format, or one that does
 *   not fit its files.
 * Returns MMF_EXISTS: a segment 0 without a record (nothing to continue).
 * Returns the results of mmf_recorder_open otherwise. */
MMF_API int mmf_recorder_continue(mmf_recorder* recorder, const char* path_without_extension,
                                  const char* extension, int enumerate_extension,
                                  const mmf_recorder_options* options);

/* Replaces the recording of the names: removes its record and the segment
 * files of the name set (regular files only: never a link or what it
 * points to, nor a file of another name), then starts a new recording as
 * mmf_recorder_open does. options may be NULL for the defaults.
 * Returns MMF_OK: the old files are gone and the new recording is open.
 * Returns MMF_BUSY: a live recorder holds the recording; nothing removed.
 * Returns MMF_INVALID_ARGUMENT, MMF_INVALID_NAME, MMF_NULL_ARGUMENT:
 *   arguments mmf_recorder_open refuses; nothing removed.
 * Returns MMF_IO_ERROR: a file cannot be removed.
 * Returns the results of mmf_recorder_open otherwise. */
MMF_API int mmf_recorder_replace(mmf_recorder* recorder, const char* path_without_extension,
                                 const char* extension, int enumerate_extension,
                                 const mmf_recorder_options* options);

/* Appends count bytes and commits them to the record. Returns what
 * mmf_append returns for the same writer state (MMF_OK, the count when not
 * open or NULL, MMF_INVALID_ARGUMENT for a negative count, MMF_IN_USE while
 * another thread's call runs on the recorder, or MMF_MAPPING_FAILED,
 * MMF_VIEW_FAILED, MMF_NULL_DATA, MMF_NO_MEMORY). */
MMF_API int64_t mmf_recorder_append(mmf_recorder* recorder, const void* data, int64_t count);

/* Ends the current segment and starts the next one; the counter runs on.
 * MMF_NOT_OPEN when not open (or NULL). */
MMF_API int mmf_recorder_rotate(mmf_recorder* recorder);

/* Flushes the bytes appended so far to stable storage and advances the
 * record's durable mark to them, in any durability mode. MMF_NOT_OPEN when
 * not open (or NULL); MMF_IO_ERROR when a flush failed. */
MMF_API int mmf_recorder_sync(mmf_recorder* recorder);

/* Trims the last segment, flushes as the durability mode asks and marks the
 * record closed. MMF_OK when not open; a failed flush is reported, the
 * recorder is closed all the same. MMF_IN_USE, the recorder left open,
 * while another thread's call (an append) runs on it. */
MMF_API int mmf_recorder_close(mmf_recorder* recorder);

/* Closes as mmf_recorder_close does and releases, after a call another
 * thread is making on the recorder has ended. NULL is allowed. */
MMF_API void mmf_recorder_destroy(mmf_recorder* recorder);

/* The writer's state: current segment counter (-1 if none), bytes in it,
 * bytes since the open. */
MMF_API int32_t mmf_recorder_segment_counter(const mmf_recorder* recorder);
MMF_API int64_t mmf_recorder_write_position(const mmf_recorder* recorder);
MMF_API int64_t mmf_recorder_total(const mmf_recorder* recorder);

/* The cause of the last failure: of open, rotate or close (the recorder's),
 * or else of an append (the writer's). errno, 0 if none; and one line for
 * people, snprintf-style (returns the length it needs, writes at most
 * size - 1 bytes and a terminating null). */
MMF_API int mmf_recorder_last_errno(const mmf_recorder* recorder);
MMF_API size_t mmf_recorder_last_error_message(const mmf_recorder* recorder, char* buf,
                                               size_t size);

/* What recovery found and did. */
typedef struct mmf_recovery_report {
  int32_t had_record;    /* 0: no record, nothing trimmed */
  int32_t was_closed;    /* the record said closed: nothing done */
  int32_t segments;      /* segments of the recording */
  int64_t length_before; /* length of the last segment before recovery */
  int64_t committed;     /* the bytes committed in it */
  int64_t bytes_cut;     /* cut off its end */
  int64_t total;         /* bytes in the recording */
} mmf_recovery_report;

/* Recovers a recording whose recorder died: trims the last segment to the
 * committed bytes, writes the CRC-32C of each finished segment the record
 * holds without one (over its bytes as found; see mmf_reader_verify) and
 * marks the record closed; idempotent. MMF_BUSY while
 * a recorder or writer holds it; MMF_NO_RECORD when it has no record
 * (nothing trimmed); MMF_NULL_ARGUMENT or MMF_INVALID_NAME for the names. report may be NULL;
 * summary (may be NULL) gets one line saying what was cut or why nothing was, snprintf-style. */
MMF_API int mmf_recover(const char* path_without_extension, const char* extension,
                        int enumerate_extension, mmf_recovery_report* report, char* summary,
                        size_t summary_size);

/* Removes the record and every segment of the name set. MMF_BUSY while a
 * recorder holds it. */
MMF_API int mmf_recording_remove(const char* path_without_extension, const char* extension,
                                 int enumerate_extension);

/* A reader; NULL when out of memory. */
MMF_API mmf_reader* mmf_reader_create(void);

/* Lists a recording and positions at its start (the committed bytes when
 * it has a record, the files as they stand without one). */
MMF_API int mmf_reader_open(mmf_reader* reader, const char* path_without_extension,
                            const char* extension, int enumerate_extension);

/* As mmf_reader_open, for a slice of the stream: from byte offset of the
 * recording, at most length bytes (MMF_TO_END: up to its end; a length past
 * the end reads up to it, a short read). The segment holding byte offset is
 * found from the segments' lengths, and nothing before it is read.
 * MMF_INVALID_ARGUMENT for an offset past the end (one at the end reads
 * nothing), a negative offset, or a negative length other than MMF_TO_END.
 * A segment retention removed is refused only within the slice. */
#define MMF_TO_END (-1)
MMF_API int mmf_reader_open_slice(mmf_reader* reader, const char* path_without_extension,
                                  const char* extension, int enumerate_extension, int64_t offset,
                                  int64_t length);

/* As mmf_reader_open, for the bytes recorded from since_ns to until_ns (ns
 * since the Unix epoch, wall clock; MMF_NO_TIME: from the start, to the
 * end). The slice is found from the times a record of format version 3
 * holds for its segments: it starts at the time point at or before since_ns
 * and ends at the one after until_ns, widened to those points, so that
 * every byte appended in between is in it; mmf_reader_position gives where
 * it starts. MMF_INVALID_ARGUMENT for since_ns after until_ns, and for a
 * recording whose record holds no times (format version 1 or 2, or no
 * record): never a silent full read. */
#define MMF_NO_TIME INT64_MIN
MMF_API int mmf_reader_open_times(mmf_reader* reader, const char* path_without_extension,
                                  const char* extension, int enumerate_extension, int64_t since_ns,
                                  int64_t until_ns);

/* Where the stream is: the offset in the recording of the next byte
 * mmf_reader_read hands out (a slice's start before the first read); 0
 * for NULL. */
MMF_API int64_t mmf_reader_position(const mmf_reader* reader);

/* As mmf_reader_open, for a live recording: reads then wait for more until
 * the record says closed. poll_ms bounds each wait (0: 2 ms; taken as at
 * most a day); wait_for_start_ms is how long to wait for a recording not yet
 * begun, MMF_WAIT_FOREVER (or any value past the clock's range) for ever.
 * After a failed mmf_reader_open or mmf_reader_follow, mmf_reader_read
 * returns -1 (MMF_REC_NOT_OPEN). */
#define MMF_WAIT_FOREVER INT64_MAX
MMF_API int mmf_reader_follow(mmf_reader* reader, const char* path_without_extension,
                              const char* extension, int enumerate_extension, int64_t poll_ms,
                              int64_t wait_for_start_ms);

/* As mmf_reader_follow, with flags: MMF_FOLLOW_FROM_END starts at the live
 * end, as tail -F does: the bytes committed when the record is found are
 * passed over and only those committed after are read (a recording not yet
 * begun, or empty, at the first look is read from its start: all of it is
 * new; mmf_reader_position gives where the stream starts). 0 follows from
 * the start, as mmf_reader_follow. MMF_INVALID_ARGUMENT for an unknown flag. */
#define MMF_FOLLOW_FROM_END 1
MMF_API int mmf_reader_follow_flags(mmf_reader* reader, const char* path_without_extension,
                                    const char* extension, int enumerate_extension, int64_t poll_ms,
                                    int64_t wait_for_start_ms, int flags);

/* Reads up to size bytes: the count read, 0 at the end (or after
 * mmf_reader_stop), or a negative MMF_ code on a failure (the one
 * mmf_reader_last_error gives; MMF_NULL_ARGUMENT for a null reader or
 * buffer, MMF_INVALID_ARGUMENT for a negative size, MMF_IN_USE while another
 * thread's call runs on the reader). */
MMF_API int64_t mmf_reader_read(mmf_reader* reader, void* buffer, int64_t size);

/* Ends a follow wait; callable from any thread. */
MMF_API void mmf_reader_stop(mmf_reader* reader);

/* Undoes mmf_reader_stop once no read has to see it any more (a caller
 * gave up one wait, as a cancelled asynchronous read): reads follow again.
 * The reader's thread. */
MMF_API void mmf_reader_resume(mmf_reader* reader);

/* After mmf_reader_open: checks every listed segment's bytes against the
 * CRC-32C its record holds. MMF_OK when every checked segment matches;
 * MMF_BAD_CHECKSUM when one does not (*bad_counter its counter, *bad_start
 * where its bytes start in the stream; -1 and 0 when none is bad);
 * MMF_IO_ERROR when a segment cannot be read; MMF_NOT_OPEN without an open
 * (or while following). *checked counts the segments compared, *unchecked
 * those with no checksum (a version 1 record, the live segment, one
 * recovery found missing or of another length), never taken as good. Any out pointer may be NULL.
 */
MMF_API int mmf_reader_verify(mmf_reader* reader, int32_t* checked, int32_t* unchecked,
                              int32_t* bad_counter, int64_t* bad_start);

/* The segments as listed: their number, and each one's counter, size on
 * disk (-1 for one retention removed, as a follower lists it) and bytes of
 * the recording (MMF_INVALID_ARGUMENT for an index out of range; any out
 * pointer may be NULL). mmf_reader_open refuses a recording with a segment
 * missing, cut short or removed by retention (MMF_MISSING_SEGMENT), and
 * one whose record does not fit its files (MMF_BAD_RECORD). */
MMF_API int32_t mmf_reader_segment_count(const mmf_reader* reader);
MMF_API int mmf_reader_segment(const mmf_reader* reader, int32_t index, int32_t* counter,
                               int64_t* size, int64_t* length);
/* The wall-clock times (ns since the Unix epoch) of the first and last byte
 * of segment index as listed, as its record holds them (format version 3):
 * 0 where unknown (a record without times, no record, the last byte of the
 * live segment or of one recovery finished).
 * Returns MMF_OK: *first_ns and *last_ns set (either may be NULL).
 * Returns MMF_INVALID_ARGUMENT: an index out of range, or a NULL reader. */
MMF_API int mmf_reader_segment_times(const mmf_reader* reader, int32_t index, int64_t* first_ns,
                                     int64_t* last_ns);
/* 1 when the recording has a record, and then its state: 1 live, 2 closed. */
MMF_API int mmf_reader_has_record(const mmf_reader* reader);
MMF_API int mmf_reader_record_state(const mmf_reader* reader);

/* The result code, errno and message of the reader's last failure. */
MMF_API int mmf_reader_last_error(const mmf_reader* reader);
MMF_API int mmf_reader_last_errno(const mmf_reader* reader);
MMF_API size_t mmf_reader_last_error_message(const mmf_reader* reader, char* buf, size_t size);

/* Releases the reader: a read another thread has waiting is ended first (as
 * by mmf_reader_stop) and waited for. NULL is allowed. */
MMF_API void mmf_reader_destroy(mmf_reader* reader);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* MEMMAPPEDFILEIO_MMF_RECORDING_H_ */
