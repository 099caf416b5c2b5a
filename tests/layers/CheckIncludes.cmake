# The layers' include rule, checked on the sources themselves:
#   cmake -DROOT=<repository root> -P tests/layers/CheckIncludes.cmake
#
# Dependencies point one way, installer -> vcl|inet|shell -> rtl. Every layer publishes the same
# include root (platform/), so an include that points up or sideways builds as long as nothing it
# declares is linked; this check reads the includes of installer/ and platform/ instead:
# - rtl includes only rtl; vcl, inet and shell include only themselves and rtl; installer any layer.
# - A quoted include names one of our headers: next to the including file, under platform/ or under
#   installer/. One that names no such file is an error.
# - installer/ includes no Qt, curl, POSIX or other system header: besides the layers' headers, only
#   the standard C++ headers in the <name> form (<string>, <cstdint>, ...).
# - installer/ includes none of the layers' own headers: rtl/NativePath.h (how a path becomes a native
#   one, errno to Windows codes) serves the layers, and the program uses the class library's routines.
# - Each folder under platform/ is a layer of the rule; a new one must be added here first.
# Every offending include is printed as "file: #include ...: reason"; any of them fails the check.
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED ROOT OR NOT IS_DIRECTORY "${ROOT}/installer" OR NOT IS_DIRECTORY "${ROOT}/platform")
  message(FATAL_ERROR "CheckIncludes: ROOT must name a folder with installer/ and platform/ (got '${ROOT}')")
endif()
cmake_path(ABSOLUTE_PATH ROOT NORMALIZE)
string(REGEX REPLACE "/$" "" ROOT "${ROOT}")

set(layers rtl vcl inet shell)
set(allowed_rtl rtl)
set(allowed_vcl vcl rtl)
set(allowed_inet inet rtl)
set(allowed_shell shell rtl)
set(allowed_installer installer vcl inet shell rtl)
# Headers of a layer that only the layers may include.
set(layer_own_headers platform/rtl/NativePath.h)

# The standard library's headers (C++20 and C++23).
set(standard_headers
  algorithm any array atomic barrier bit bitset charconv chrono codecvt compare complex concepts
  condition_variable coroutine deque exception execution expected filesystem flat_map flat_set format
  forward_list fstream functional future generator initializer_list iomanip ios iosfwd iostream istream
  iterator latch limits list locale map mdspan memory memory_resource mutex new numbers numeric
  optional ostream print queue random ranges ratio regex scoped_allocator semaphore set shared_mutex
  source_location span spanstream sstream stack stacktrace stdexcept stdfloat stop_token streambuf
  string string_view strstream syncstream system_error thread tuple type_traits typeindex typeinfo
  unordered_map unordered_set utility valarray variant vector version
  cassert cctype cerrno cfenv cfloat cinttypes climits clocale cmath csetjmp csignal cstdarg cstddef
  cstdint cstdio cstdlib cstring ctime cuchar cwchar cwctype)

# The layer a file belongs to, from its path: "installer", a folder of platform/, or "" when the file
# lies outside both.
function(layer_of path out)
  cmake_path(RELATIVE_PATH path BASE_DIRECTORY "${ROOT}" OUTPUT_VARIABLE rel)
  if(rel MATCHES "^installer/")
    set(${out} installer PARENT_SCOPE)
  elseif(rel MATCHES "^platform/([^/]+)/")
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

set(violations "")
set(file_count 0)
set(include_count 0)
file(GLOB_RECURSE sources LIST_DIRECTORIES false
  "${ROOT}/installer/*.h" "${ROOT}/installer/*.hpp" "${ROOT}/installer/*.cpp" "${ROOT}/installer/*.cc"
  "${ROOT}/platform/*.h" "${ROOT}/platform/*.hpp" "${ROOT}/platform/*.cpp" "${ROOT}/platform/*.cc")
list(SORT sources)

foreach(source IN LISTS sources)
  math(EXPR file_count "${file_count} + 1")
  cmake_path(RELATIVE_PATH source BASE_DIRECTORY "${ROOT}" OUTPUT_VARIABLE rel)
  layer_of("${source}" from)
  if(NOT from IN_LIST layers AND NOT from STREQUAL "installer")
    list(APPEND violations "${rel}: lies in no layer of the rule (${layers} under platform/, or installer/)")
    continue()
  endif()
  cmake_path(GET source PARENT_PATH source_dir)

  file(STRINGS "${source}" include_lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS include_lines)
    math(EXPR include_count "${include_count} + 1")
    if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
      set(quoted TRUE)
    elseif(line MATCHES "^[ \t]*#[ \t]*include[ \t]*<([^>]+)>")
      set(quoted FALSE)
    else()
      list(APPEND violations "${rel}: ${line}: not an include of the form \"name\" or <name>")
      continue()
    endif()
    set(name "${CMAKE_MATCH_1}")
    string(STRIP "${line}" shown)

    # Where the compiler would find it among our own headers.
    if(quoted)
      set(candidates "${source_dir}/${name}" "${ROOT}/platform/${name}")
    else()
      set(candidates "${ROOT}/platform/${name}")
    endif()
    list(APPEND candidates "${ROOT}/installer/${name}")
    set(target "")
    foreach(candidate IN LISTS candidates)
      if(EXISTS "${candidate}" AND NOT IS_DIRECTORY "${candidate}")
        cmake_path(NORMAL_PATH candidate OUTPUT_VARIABLE target)
        break()
      endif()
    endforeach()
    if(target)
      layer_of("${target}" to)
      if(NOT to)
        list(APPEND violations "${rel}: ${shown}: names a file outside installer/ and the layers")
      elseif(NOT to IN_LIST allowed_${from})
        list(APPEND violations "${rel}: ${shown}: ${from} may not include ${to}")
      else()
        cmake_path(RELATIVE_PATH target BASE_DIRECTORY "${ROOT}" OUTPUT_VARIABLE target_rel)
        if(from STREQUAL "installer" AND target_rel IN_LIST layer_own_headers)
          list(APPEND violations "${rel}: ${shown}: installer may not include the layers' own ${target_rel}")
        endif()
      endif()
    elseif(quoted)
      list(APPEND violations "${rel}: ${shown}: names no header of installer/ or platform/")
    elseif(from STREQUAL "installer" AND NOT name IN_LIST standard_headers)
      list(APPEND violations "${rel}: ${shown}: installer includes only the layers' and standard C++ headers")
    endif()
  endforeach()
endforeach()

if(file_count EQUAL 0)
  message(FATAL_ERROR "CheckIncludes: no source file under ${ROOT}/installer or ${ROOT}/platform")
endif()
list(LENGTH violations violation_count)
if(violation_count)
  list(JOIN violations "\n" text)
  message("${text}")
  message(FATAL_ERROR "CheckIncludes: ${violation_count} includes break the layer rule (installer -> vcl|inet|shell -> rtl)")
endif()
message(STATUS "CheckIncludes: ${include_count} includes in ${file_count} files follow the layer rule")
