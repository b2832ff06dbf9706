# What an operator installs: the two programs and their manual pages, nothing of the testbed.
# `cmake --install build --prefix PREFIX` and the Debian package (./x package) share these rules.
include(GNUInstallDirs)

set(PACKAGE_NAME kelvo-transports)
set(PACKAGE_VERSION 0.0.12)

find_program(GZIP gzip REQUIRED)
set(man_pages)
foreach(program zarn4proxy wendle-client)
  if(NOT TARGET ${program})
    continue()
  endif()
  install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  set(page ${CMAKE_SOURCE_DIR}/man/${program}.1)
  set(gz ${CMAKE_BINARY_DIR}/man/${program}.1.gz)
  # -n keeps the archive free of the build's time stamp, so the package is reproducible.
  add_custom_command(OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${GZIP} -9nc ${page} > ${gz}
    DEPENDS ${page} VERBATIM)
  list(APPEND man_pages ${gz})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${man_pages})
install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/${PACKAGE_NAME})
set(changelog_gz ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${changelog_gz}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND ${GZIP} -9nc ${CMAKE_SOURCE_DIR}/packaging/changelog > ${changelog_gz}
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog VERBATIM)
add_custom_target(package_docs ALL DEPENDS ${changelog_gz})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION ${doc_dir})
install(FILES ${changelog_gz} DESTINATION ${doc_dir})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT "Kelvo transports developers <transports@kelvo.example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "pluggable transports for the Kelvo anonymity daemon")
set(CPACK_PACKAGE_DESCRIPTION
  "Two programs that Kelvo starts as managed transports to hide its link\n\
traffic from censors. zarn4proxy hosts the obfuscating methods zarn4,\n\
zarn3 and zarn2 (client and bridge), drovik and ossel_lite (client).\n\
wendle-client carries connections over WebRTC data channels through\n\
short-lived volunteer proxies.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://kelvo.example.org/transports")
include(CPack)

# Everything the package holds, for trees that build only that (./x package).
add_custom_target(installables DEPENDS man_pages package_docs)
foreach(program zarn4proxy wendle-client)
  if(TARGET ${program})
    add_dependencies(installables ${program})
  endif()
endforeach()
