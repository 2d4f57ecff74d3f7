# The sources as .clang-format lays them out, checked without changing
# them: the CTest test format.Sources, which CI runs with every test build.
# The generated table unicode_print.inc stays as generated.
#   cmake -DSOURCE_DIR=DIR -P cmake/check_format.cmake
# Prints "skipped: ..." (which the test takes as a skip) without clang-format.
find_program(CLANG_FORMAT clang-format)
if(NOT CLANG_FORMAT)
  message("skipped: clang-format is not installed (bash scripts/setup.sh installs it)")
  return()
endif()

# The tracked sources; in a copy without git's records, those of the
# project's source folders.
execute_process(COMMAND git ls-files -- *.cpp *.h *.inc
                WORKING_DIRECTORY ${SOURCE_DIR}
                RESULT_VARIABLE listed OUTPUT_VARIABLE files ERROR_QUIET)
if(listed EQUAL 0 AND files)
  string(REGEX REPLACE "\n$" "" files "${files}")
  string(REPLACE "\n" ";" files "${files}")
else()
  set(patterns)
  foreach(folder src tests bench fuzz demo tools)
    foreach(extension cpp h inc)
      list(APPEND patterns ${SOURCE_DIR}/${folder}/*.${extension})
    endforeach()
  endforeach()
  file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} ${patterns})
endif()
list(FILTER files EXCLUDE REGEX "(^|/)unicode_print\\.inc$")
list(LENGTH files count)

execute_process(COMMAND ${CLANG_FORMAT} --dry-run -Werror ${files}
                WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE laid)
if(NOT laid EQUAL 0)
  message(FATAL_ERROR "the files named above differ from the layout of .clang-format; "
                      "clang-format -i FILE lays one out")
endif()
message("${count} source files laid out as .clang-format says")
