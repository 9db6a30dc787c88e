# Run by cpack once the files are staged (CPACK_PRE_BUILD_SCRIPTS). Static
# libraries lose their debug information and the link-time optimisation
# code of their fat objects, as Debian ships them (that code would carry
# debug references the strip has removed); the shared
# library and the commands are stripped by cpack itself, which moves their
# debug information to the -dbgsym packages.
find_program(MMF_STRIP NAMES strip REQUIRED)
file(GLOB_RECURSE archives ${CPACK_TEMPORARY_DIRECTORY}/*.a)
foreach(archive IN LISTS archives)
  execute_process(COMMAND ${MMF_STRIP} --strip-debug --remove-section=.comment
                          --remove-section=.note --remove-section=.gnu.lto_*
                          --remove-section=.gnu.debuglto_* --strip-symbol=__gnu_lto_v1
                          --strip-symbol=__gnu_lto_slim --enable-deterministic-archives
                          ${archive}
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
