// Path stems and extensions from Python: str, bytes or os.PathLike, as
// open() takes them, and the paths the library gives back.
//
// The reader, recover() and remove_recording() name files by byte strings:
// a name reaches them as os.fsencode gives it, so a bytes name is passed as
// it is (b"run\xff" included) and a str one through the filesystem
// encoding, the lone surrogates os.fsdecode made of bytes that were not
// UTF-8 mapped back to those bytes. The Writer, and the Recorder through
// it, name the files they create in UTF-16: a name must be valid Unicode
// after os.fsdecode; one that is not (a byte that is not UTF-8) raises
// ValueError saying so. A name holding a null character raises ValueError.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace mmfpy {

std::u16string Utf16Name(pybind11::handle name, const char* what);
// The name's bytes, as os.fsencode gives them.
std::string FileSystemName(pybind11::handle name, const char* what);
// The same bytes, which must be UTF-8 (a name the writer can create).
std::string Utf8Name(pybind11::handle name, const char* what);
// A path (or a text naming one) the library gives back, as os.fsdecode
// makes it: bytes that are not UTF-8 become lone surrogates, so that
// open() and os.fsencode() get the same bytes back.
pybind11::str PathText(const std::string& path);

}  // namespace mmfpy
