/* The C interface's headers compile as C after the macros of
 * HostileMacros.h. */
#include <MemMappedFileIO/mmf.h>
#include <MemMappedFileIO/mmf_recording.h>
#include <stdio.h>

#include "HostileMacros.h"

int main(void) {
  const int ok = mmf_granularity() > 0 && TRUE == 1;
  puts(ok ? "hostile macros (C): ok" : "hostile macros (C): wrong answer");
  return ok ? 0 : 1;
}
