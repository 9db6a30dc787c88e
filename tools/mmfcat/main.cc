// mmfcat: writes a recording's bytes, in segment counter order, to standard
// output.
//
//   mmfcat [--enumerate-extension] [--skip-removed]
//          [[--offset SIZE] [--length SIZE] | [--since TIME] [--until TIME]] STEM EXT
//   mmfcat --follow [--enumerate-extension] [--from-end] [--poll-ms MS] [--wait-ms MS]
//          STEM EXT
//   mmfcat --list [--enumerate-extension] STEM EXT
//   mmfcat --verify [--enumerate-extension] STEM EXT
// (the usage text is made from the parser's definitions: CommandLine)
//
// With a commit record the stream is exactly the committed bytes; without
// one the segments from counter 0 on are read as they stand. A segment
// missing or cut short is an error naming it and its bytes; one retention
// removed (the record says so) is refused, or with --skip-removed left out
// with a note. --follow reads a live recording as it grows until the
// recorder closes it (and stops with an error where retention outran it),
// waiting for one that has not started yet, as tail -F does; --list prints
// the segments with their sizes and the record's state instead, retention's
// removals marked; --verify checks each segment's bytes against the CRC-32C
// the record holds for it. No segment or output is read through a link,
// nor unless it is a regular file. --offset and --length write a slice of the
// stream, the reader starting at the segment that holds its first byte,
// and --since and --until the slice the record's times give;
// --follow --from-end starts at the live end, as tail -F does.
//
// The units: CommandLine, Cat (the stream, sliced or followed), List,
// Verify, and Tool (what they share).
#include "Cat.h"
#include "CommandLine.h"
#include "List.h"
#include "Verify.h"

int main(int argc, char** argv) {
  mmfcat::Command command;
  if (const int status = mmfcat::ParseCommandLine(argc, argv, &command); status >= 0) {
    return status;
  }
  switch (command.mode) {
    case mmfcat::Command::Mode::kList:
      return mmfcat::List(command.names);
    case mmfcat::Command::Mode::kVerify:
      return mmfcat::Verify(command.names);
    case mmfcat::Command::Mode::kCat:
      break;
  }
  return mmfcat::Cat(command.names, command.cat);
}
