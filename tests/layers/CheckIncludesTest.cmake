# The include check on small trees of real files, one row each: a tree that follows the layer rule
# passes, and each kind of include the rule forbids fails with the file and the include named.
#   cmake -DWORK=<scratch folder> -DCHECK=<path of CheckIncludes.cmake> -P CheckIncludesTest.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT WORK OR NOT EXISTS "${CHECK}")
  message(FATAL_ERROR "CheckIncludesTest: set WORK to a scratch folder and CHECK to CheckIncludes.cmake")
endif()

# A tree that follows the rule: each layer includes itself and rtl, with and without the layer's folder
# in the name; installer includes every layer, its own header and standard C++ headers; the platform
# folders include system headers.
set(base_files
  "installer/FormInstallProgram.h|#include <string>"
  "installer/Main.cpp|#include \"FormInstallProgram.h\"\n#include \"rtl/System.h\"\n#include \"vcl/Forms.h\"\n#include \"inet/WinInet.h\"\n#include \"shell/ShellApi.h\"\n#include <cstdint>\n  #  include <vector>"
  "platform/rtl/System.h|#include <cstdint>\n#include <sys/stat.h>"
  "platform/rtl/NativePath.h|#include \"rtl/System.h\""
  "platform/shell/ShellApi.cpp|#include \"rtl/NativePath.h\""
  "platform/rtl/Classes.cpp|#include \"rtl/System.h\"\n#include \"System.h\""
  "platform/vcl/Forms.h|#include \"rtl/System.h\"\n#include <QWidget>"
  "platform/vcl/Forms.cpp|#include \"Forms.h\"\n#include \"vcl/Forms.h\"\n#include <QtWidgets/QLabel>"
  "platform/inet/CurlLibrary.h|#include <curl/curl.h>"
  "platform/inet/WinInet.h|#include \"rtl/System.h\"\n#include \"CurlLibrary.h\"\n#include <dlfcn.h>"
  "platform/shell/ShellApi.h|#include \"rtl/System.h\"\n#include <unistd.h>")

# name | file added to the base tree | its text | what the check's output names ("" for a pass)
set(rows
  "base tree||| "
  "rtl includes inet|platform/rtl/Bad.h|#include \"inet/WinInet.h\"|rtl may not include inet"
  "rtl includes vcl in angle brackets|platform/rtl/Bad.cpp|#include <vcl/Forms.h>|rtl may not include vcl"
  "rtl includes shell by a relative path|platform/rtl/Bad.cpp|#include \"../shell/ShellApi.h\"|rtl may not include shell"
  "rtl includes an installer header|platform/rtl/Bad.cpp|#include <FormInstallProgram.h>|rtl may not include installer"
  "rtl names an installer header in quotes|platform/rtl/Bad.cpp|#include \"FormInstallProgram.h\"|rtl may not include installer"
  "vcl includes inet|platform/vcl/Bad.cpp|#include \"inet/WinInet.h\"|vcl may not include inet"
  "inet includes shell|platform/inet/Bad.cpp|#include \"shell/ShellApi.h\"|inet may not include shell"
  "shell includes vcl by a relative path|platform/shell/Bad.cpp|#include \"../vcl/Forms.h\"|shell may not include vcl"
  "a quoted include of no file|platform/vcl/Bad.cpp|#include \"Missing.h\"|names no header of installer/ or platform/"
  "installer includes Qt|installer/Bad.cpp|#include <QWidget>|installer includes only the layers' and standard C++ headers"
  "installer includes Qt by module|installer/Bad.h|#include <QtWidgets/QLabel>|installer includes only the layers' and standard C++ headers"
  "installer includes curl|installer/Bad.cpp|#include <curl/curl.h>|installer includes only the layers' and standard C++ headers"
  "installer includes the layers' own path header|installer/Bad.cpp|#include \"rtl/NativePath.h\"|installer may not include the layers' own platform/rtl/NativePath.h"
  "installer includes POSIX|installer/Bad.cpp|  #  include <unistd.h>|installer includes only the layers' and standard C++ headers"
  "installer includes a POSIX folder header|installer/Bad.cpp|#include <sys/stat.h>|installer includes only the layers' and standard C++ headers"
  "installer includes a C header|installer/Bad.cpp|#include <string.h>|installer includes only the layers' and standard C++ headers"
  "a folder under platform that is no layer|platform/util/Helper.h|#include \"rtl/System.h\"|lies in no layer of the rule"
  "an include by macro|platform/rtl/Bad.cpp|#include RTL_HEADER|not an include of the form")

set(failures "")
foreach(row IN LISTS rows)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 name)
  list(GET fields 1 added_path)
  list(GET fields 2 added_text)
  list(GET fields 3 expected)
  string(STRIP "${expected}" expected)

  set(tree "${WORK}/tree")
  file(REMOVE_RECURSE "${tree}")
  foreach(entry IN LISTS base_files ITEMS "${added_path}|${added_text}")
    string(FIND "${entry}" "|" bar)
    string(SUBSTRING "${entry}" 0 ${bar} path)
    math(EXPR start "${bar} + 1")
    string(SUBSTRING "${entry}" ${start} -1 text)
    if(path)
      string(REPLACE "\\n" "\n" text "${text}")
      file(WRITE "${tree}/${path}" "${text}\n")
    endif()
  endforeach()

  execute_process(COMMAND "${CMAKE_COMMAND}" -DROOT=${tree} -P "${CHECK}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(output "${out}${err}")
  if(expected STREQUAL "")
    if(NOT rc EQUAL 0)
      list(APPEND failures "${name}: expected a pass, got:\n${output}")
    endif()
  else()
    string(FIND "${output}" "${added_path}: " at_file)
    string(FIND "${output}" "${expected}" at_reason)
    if(rc EQUAL 0 OR at_file EQUAL -1 OR at_reason EQUAL -1)
      list(APPEND failures "${name}: expected a failure naming ${added_path} and '${expected}', got exit ${rc}:\n${output}")
    endif()
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}/tree")

list(LENGTH rows row_count)
if(failures)
  list(JOIN failures "\n" text)
  message("${text}")
  list(LENGTH failures failure_count)
  message(FATAL_ERROR "CheckIncludesTest: ${failure_count} of ${row_count} rows failed")
endif()
message(STATUS "CheckIncludesTest: ${row_count} rows as expected")
