# Run by cpack after the packages are made (CPACK_POST_BUILD_SCRIPTS):
# remakes the debug-symbols package the way Debian makes its own.
#
# CPack 3.25 splits the symbols off well but writes the .ddeb's md5sums with
# the absolute paths of its staging folder (so the list names no installed
# file, and the bytes change with the build folder), gives the .debug files
# the executable bit and leaves out the documentation folder. Here the
# package is unpacked, mended and packed again with dpkg-deb, which takes
# its time stamps from SOURCE_DATE_EPOCH and orders the files by name.

foreach(ddeb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT ddeb MATCHES "\\.ddeb$")
    continue()
  endif()
  set(tree "${ddeb}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb --raw-extract "${ddeb}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)

  # Symbol files are read, never run.
  file(GLOB_RECURSE debug_files LIST_DIRECTORIES false RELATIVE "${tree}" "${tree}/usr/*")
  list(SORT debug_files)
  foreach(f IN LISTS debug_files)
    file(CHMOD "${tree}/${f}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endforeach()

  # Paths relative to the package root, as dpkg lists them.
  set(sums "")
  foreach(f IN LISTS debug_files)
    file(MD5 "${tree}/${f}" sum)
    string(APPEND sums "${sum}  ${f}\n")
  endforeach()
  file(WRITE "${tree}/DEBIAN/md5sums" "${sums}")
  file(CHMOD "${tree}/DEBIAN/md5sums" "${tree}/DEBIAN/control"
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

  # The documentation (copyright and changelog) is the main package's, which
  # this one depends on at the same version.
  file(MAKE_DIRECTORY "${tree}/usr/share/doc")
  file(CREATE_LINK "${CPACK_PACKAGE_NAME}" "${tree}/usr/share/doc/${CPACK_PACKAGE_NAME}-dbgsym" SYMBOLIC)
  execute_process(COMMAND chmod -R u=rwX,go=rX "${tree}" COMMAND_ERROR_IS_FATAL ANY)

  file(REMOVE "${ddeb}")
  execute_process(
    COMMAND dpkg-deb --root-owner-group -Zxz --build "${tree}" "${ddeb}"
    OUTPUT_QUIET
    COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
