# AddressSanitizer and UndefinedBehaviorSanitizer for the whole build. Configuration stops
# when the compiler cannot build and link with them, so a sanitizer build never silently
# runs without them.
if(INSTALLER_SANITIZE)
  include(CheckCXXSourceCompiles)
  set(_san_flags -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  set(CMAKE_REQUIRED_FLAGS "-fsanitize=address,undefined")
  set(CMAKE_REQUIRED_LINK_OPTIONS "-fsanitize=address,undefined")
  check_cxx_source_compiles("int main() { return 0; }" INSTALLER_HAVE_SANITIZERS)
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(NOT INSTALLER_HAVE_SANITIZERS)
    message(FATAL_ERROR "INSTALLER_SANITIZE is on, but ${CMAKE_CXX_COMPILER} cannot build with -fsanitize=address,undefined")
  endif()
  add_compile_options(${_san_flags})
  add_link_options(-fsanitize=address,undefined)
  message(STATUS "Sanitizers: address, undefined")
endif()
