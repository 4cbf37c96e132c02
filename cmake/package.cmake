# What is installed, and the package made of it: `cpack -G DEB` in the build directory makes
# tvx_<version>_<arch>.deb (into /usr), laid out as Debian wants it: the licence as a
# machine-readable copyright file, the changelog (NEWS) and the man page compressed.
include(GNUInstallDirs)
install(TARGETS tvx RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} OPTIONAL)

set(TVX_MAINTAINER "The TVX developers <tvx-devel@lists.tvx-backup.org>")

# The copyright file, from LICENSE: its holder and its permission text, which Debian's format
# indents by one space and whose empty lines it writes as " .".
file(READ ${PROJECT_SOURCE_DIR}/LICENSE tvx_license)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" tvx_holder "${tvx_license}")
set(tvx_holder "${CMAKE_MATCH_1}")
string(REGEX REPLACE "^.*Copyright \\(c\\) [^\n]*\n\n" "" tvx_grant "${tvx_license}")
string(STRIP "${tvx_grant}" tvx_grant)
string(REPLACE "\n\n" "\n.\n" tvx_grant "${tvx_grant}")
string(REPLACE "\n" "\n " tvx_grant "${tvx_grant}")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/package/copyright CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: tvx
Upstream-Contact: ${TVX_MAINTAINER}

Files: *
Copyright: ${tvx_holder}
License: Expat
 ${tvx_grant}
")
install(FILES ${PROJECT_BINARY_DIR}/package/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The man page and the changelog, compressed at the highest level and without a name or a time
# in the header, so that the same sources give the same package.
find_program(TVX_GZIP gzip)
foreach(entry "doc/tvx.1|tvx.1.gz|${CMAKE_INSTALL_MANDIR}/man1" "NEWS|changelog.gz|${CMAKE_INSTALL_DOCDIR}")
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 source)
  list(GET entry 1 packed)
  list(GET entry 2 destination)
  if(TVX_GZIP)
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/package/${packed}
                       COMMAND sh -c "${TVX_GZIP} -9nc '${PROJECT_SOURCE_DIR}/${source}' > '${packed}'"
                       WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/package
                       DEPENDS ${PROJECT_SOURCE_DIR}/${source} VERBATIM)
    list(APPEND tvx_packed ${PROJECT_BINARY_DIR}/package/${packed})
    install(FILES ${PROJECT_BINARY_DIR}/package/${packed} DESTINATION ${destination})
  else()
    cmake_path(GET packed STEM LAST_ONLY plain)
    install(FILES ${source} DESTINATION ${destination} RENAME ${plain})
  endif()
endforeach()
if(tvx_packed)
  add_custom_target(tvx_packed_docs ALL DEPENDS ${tvx_packed})
endif()

set(CPACK_PACKAGE_NAME tvx)
set(CPACK_PACKAGE_VENDOR "The TVX developers")
set(CPACK_PACKAGE_CONTACT "${TVX_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Back up new and changed files, the MS-DOS way")
# Lines within Debian's 80 columns, the leading space included.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "TVX copies the files that match DOS wildcard patterns into one
target directory or drive, flat, only those whose copy there is missing or
older. Drives are host directories; 8.3 names and the DOS attributes are kept,
and a copy gets its name only once it is whole and on the medium.")
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# The run-time libraries come from the binary itself where dpkg-shlibdeps is at hand.
find_program(TVX_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TVX_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6")
endif()
set(CPACK_GENERATOR TGZ)
include(CPack)
