/* Export.h: marks the declarations the shared library exports.
 *
 * The library is built with hidden visibility, so that only what users name
 * (the writer, the facade and host classes, the C interface) is in the
 * shared library's dynamic symbol table. Usable from C and C++. */
#ifndef MEMMAPPEDFILEIO_EXPORT_H_
#define MEMMAPPEDFILEIO_EXPORT_H_

/* MMF_API exports a declaration; MMF_LOCAL keeps a member of an exported
 * class out of the shared library's symbol table. */
#if defined(__GNUC__)
#define MMF_API __attribute__((visibility("default")))
#define MMF_LOCAL __attribute__((visibility("hidden")))
#else
#define MMF_API
#define MMF_LOCAL
#endif

#endif /* MEMMAPPEDFILEIO_EXPORT_H_ */
