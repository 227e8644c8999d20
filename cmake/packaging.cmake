# What "cmake --install" puts where, and the packages CPack makes of it:
#   Linux:   a .deb (cpack -G DEB) of /usr/bin/tarnwick, the manual page,
#            the completions of bash, zsh and fish, the README, the Debian
#            copyright file and changelog, and lintian overrides;
#   Windows: a .zip (cpack -G ZIP) of tarnwick.exe, README.txt,
#            LICENSE.txt (the copyright file) and THIRD-PARTY-NOTICES.txt
#            (the notices and licences of the libraries built into
#            tarnwick.exe), all three with CRLF line ends, and the
#            PowerShell completion.
# Every package build also writes SHA256SUMS beside the packages
# (cmake/sha256sums.cmake), in the form `sha256sum -c` reads.
# Included from CMakeLists.txt after the tarnwick target is defined.

include(GNUInstallDirs)

set(TARNWICK_SUMMARY "command-line client for the Tarn Wick DNS-filtering service")

if(WIN32)
  # The version resource and manifest. The console subsystem is the link
  # default for a program whose entry is (w)main.
  enable_language(RC)
  set(TARNWICK_VERSION_COMMAS
      "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
  set(TARNWICK_VERSION_QUAD
      "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
  set(TARNWICK_MANIFEST "${CMAKE_CURRENT_BINARY_DIR}/tarnwick.manifest")
  configure_file(packaging/tarnwick.manifest "${TARNWICK_MANIFEST}" @ONLY)
  configure_file(packaging/tarnwick.rc.in "${CMAKE_CURRENT_BINARY_DIR}/tarnwick.rc" @ONLY)
  target_sources(tarnwick PRIVATE "${CMAKE_CURRENT_BINARY_DIR}/tarnwick.rc")
  set_property(SOURCE "${CMAKE_CURRENT_BINARY_DIR}/tarnwick.rc" APPEND PROPERTY
               OBJECT_DEPENDS "${TARNWICK_MANIFEST}")

  # The zip's README, licence and third-party notices: Windows' own editors
  # want CRLF line ends.
  foreach(pair "README.md|README.txt" "packaging/copyright|LICENSE.txt"
               "THIRD-PARTY-NOTICES|THIRD-PARTY-NOTICES.txt")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 source)
    list(GET pair 1 target)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${source}")
    file(READ "${source}" TARNWICK_TEXT)
    string(REPLACE "\n" "\r\n" TARNWICK_TEXT "${TARNWICK_TEXT}")
    file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/${target}" "${TARNWICK_TEXT}")
  endforeach()

  install(TARGETS tarnwick RUNTIME DESTINATION .)
  install(FILES "${CMAKE_CURRENT_BINARY_DIR}/README.txt" "${CMAKE_CURRENT_BINARY_DIR}/LICENSE.txt"
          "${CMAKE_CURRENT_BINARY_DIR}/THIRD-PARTY-NOTICES.txt" completions/tarnwick.ps1
          DESTINATION .)

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "tarnwick-${PROJECT_VERSION}-windows-x86_64")
else()
  # Debian wants the manual page and the changelog compressed, without a
  # time stamp in the gzip header so that builds are reproducible.
  find_program(TARNWICK_GZIP gzip REQUIRED)
  set(TARNWICK_GZIPPED)
  foreach(pair "docs/tarnwick.1|tarnwick.1.gz" "packaging/changelog|changelog.gz")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 source)
    list(GET pair 1 target)
    add_custom_command(
      OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/${target}"
      COMMAND "${TARNWICK_GZIP}" -9nc "${CMAKE_CURRENT_SOURCE_DIR}/${source}"
              > "${CMAKE_CURRENT_BINARY_DIR}/${target}"
      DEPENDS "${source}"
      COMMENT "Compressing ${source}"
      VERBATIM)
    list(APPEND TARNWICK_GZIPPED "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  endforeach()
  add_custom_target(tarnwick_docs ALL DEPENDS ${TARNWICK_GZIPPED})

  install(TARGETS tarnwick RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
  install(FILES "${CMAKE_CURRENT_BINARY_DIR}/tarnwick.1.gz"
          DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
  install(FILES completions/tarnwick.bash RENAME tarnwick
          DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions")
  # zsh looks in share/zsh/site-functions under its own prefix and under
  # /usr/local; Debian's zsh takes packaged completions from
  # /usr/share/zsh/vendor-completions instead. The folder is chosen when
  # installing, by the prefix installed to (cpack's /usr for the .deb).
  install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(tarnwick_zsh_dir \"${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions\")
    else()
      set(tarnwick_zsh_dir \"${CMAKE_INSTALL_DATADIR}/zsh/site-functions\")
    endif()
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/\${tarnwick_zsh_dir}\" TYPE FILE
         FILES \"${CMAKE_CURRENT_SOURCE_DIR}/completions/_tarnwick\")")
  # lintian's notes that do not apply to the program, for the .deb (a
  # package's own overrides live under /usr/share/lintian/overrides).
  install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/lintian/overrides\"
           TYPE FILE RENAME tarnwick
           FILES \"${CMAKE_CURRENT_SOURCE_DIR}/packaging/lintian-overrides\")
    endif()")
  install(FILES completions/tarnwick.fish
          DESTINATION "${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d")
  install(FILES README.md packaging/copyright "${CMAKE_CURRENT_BINARY_DIR}/changelog.gz"
          DESTINATION "${CMAKE_INSTALL_DOCDIR}")

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The dependencies are those of the libraries the program is linked with.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # Sign-in opens the browser through xdg-open; a browser named in $BROWSER
  # or a URL opened by hand does without it.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS xdg-utils)
  if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
    # CPack would name the architecture of the machine building the package;
    # dpkg knows the target's by its GNU triplet (aarch64-linux-gnu: arm64).
    find_program(TARNWICK_DPKG_ARCHITECTURE dpkg-architecture REQUIRED)
    execute_process(
      COMMAND "${TARNWICK_DPKG_ARCHITECTURE}" -t "${CMAKE_LIBRARY_ARCHITECTURE}" -q DEB_HOST_ARCH
      OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)
  endif()
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tarnwick.example/")
endif()

set(CPACK_PACKAGE_NAME tarnwick)
set(CPACK_PACKAGE_VENDOR "Tarn Wick")
set(CPACK_PACKAGE_CONTACT "tarnwick developers <dev@tarnwick.invalid>")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${TARNWICK_SUMMARY}")
# The long description of the .deb: each line is indented by one space in
# the control file, so the lines stay under 80 columns.
set(CPACK_PACKAGE_DESCRIPTION [=[
tarnwick manages a Tarn Wick account from a terminal: filtering profiles,
devices, domain rules, blocked countries, topic filters, activity summaries
and DNS set-up tests. Each command is one call on the service's Model
Context Protocol endpoint and prints its result as JSON. It signs in with
an API key or through the browser.]=])
set(CPACK_STRIP_FILES ON)
set(CPACK_POST_BUILD_SCRIPTS "${CMAKE_CURRENT_SOURCE_DIR}/cmake/sha256sums.cmake")
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
