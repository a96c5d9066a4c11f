# Debian's hardening and reproducibility flags for the release build.
#
#   -DVESK_DEBIAN_FLAGS=ON
#
# takes the flags from `DEB_BUILD_MAINT_OPTIONS=hardening=+all
# dpkg-buildflags`, as a Debian package build would: stack protector,
# _FORTIFY_SOURCE=2, format checks, PIE, -z relro -z now, and the file
# prefix map that keeps the source folder out of the binaries. CMake does
# not read CPPFLAGS, so they join the compile flags here. scripts/package
# turns this on; the sanitizer and fuzzing builds keep it off, because
# _FORTIFY_SOURCE's checked functions hide accesses from the sanitizers'
# interceptors and the map would shorten the paths in their reports.

option(VESK_DEBIAN_FLAGS "build with Debian's hardening and reproducibility flags (dpkg-buildflags)" OFF)
if(NOT VESK_DEBIAN_FLAGS)
  return()
endif()
if(VESK_SANITIZE OR VESK_FUZZ)
  message(FATAL_ERROR "VESK_DEBIAN_FLAGS is for the release build; configure it without VESK_SANITIZE and VESK_FUZZ")
endif()

find_program(DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
function(vesk_buildflags var out)
  # dpkg-buildflags maps the folder it runs in to "." (fixfilepath): run it
  # in the source folder, so every path below it becomes relative, the build
  # folder included.
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
      ${DPKG_BUILDFLAGS} --get ${var}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

vesk_buildflags(CFLAGS vesk_cflags)
vesk_buildflags(CXXFLAGS vesk_cxxflags)
vesk_buildflags(CPPFLAGS vesk_cppflags)
vesk_buildflags(LDFLAGS vesk_ldflags)

# Debian 12's dpkg (1.21) has no "branch" and "stack clash" features yet;
# later releases add them to hardening=+all. Added here so the binaries get
# the same protection a current Debian build gives them.
set(vesk_extra -fstack-clash-protection)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i.86)$")
  list(APPEND vesk_extra -fcf-protection)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  list(APPEND vesk_extra -mbranch-protection=standard)
endif()

foreach(f IN LISTS vesk_cflags vesk_cppflags vesk_extra)
  add_compile_options($<$<COMPILE_LANGUAGE:C>:${f}>)
endforeach()
foreach(f IN LISTS vesk_cxxflags vesk_cppflags vesk_extra)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:${f}>)
endforeach()
add_link_options(${vesk_ldflags})
message(STATUS "Debian build flags: ${vesk_cxxflags} ${vesk_cppflags} ${vesk_extra}; link: ${vesk_ldflags}")
