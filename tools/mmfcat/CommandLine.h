// mmfcat's command line.
#pragma once

#include "Cat.h"
#include "MemMappedFileIO/Recording.h"

namespace mmfcat {

// What the command line asks for.
struct Command {
  enum class Mode { kCat, kList, kVerify };
  Mode mode = Mode::kCat;
  MemMappedFileIO::recording::Names names;
  CatOptions cat;
};

// Parses argv into *command. --help and --version print their text on
// standard output; a wrong argument is one line naming it, then the usage
// (a line for each form, made from the parser's definitions), on standard
// error; a value that is not of its kind (a SIZE, a TIME, a number in its
// range) is one line only.
// Returns -1 when *command is to be run;
// Returns the exit status otherwise.
int ParseCommandLine(int argc, char** argv, Command* command);

}  // namespace mmfcat
