# Installation and the Debian package.
#   cmake --install build --prefix /usr/local    binary, systemd unit, docs
#   cd build && cpack -G DEB                     vorna-bot_<version>_<arch>.deb (prefix /usr)
include(GNUInstallDirs)

set(VORNA_CONTRIB_DIR ${CMAKE_CURRENT_LIST_DIR}/../contrib)
get_filename_component(VORNA_CONTRIB_DIR ${VORNA_CONTRIB_DIR} ABSOLUTE)

# Who answers for the package: its Maintainer field and its changelog's trailer.
set(VORNA_MAINTAINER "vorna-bot maintainers <maintainers@users.noreply.c-seed-6919e568.example>"
    CACHE STRING "The package's maintainer, \"Name <address>\"")

install(TARGETS vorna-bot RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${VORNA_CONTRIB_DIR}/vorna-bot.env.example
              ${VORNA_CONTRIB_DIR}/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The reference the README links to, beside it so that its links work there too.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs
        FILES_MATCHING PATTERN "*.md" PATTERN "*.png")

# The manual page and the changelog are installed compressed, as Debian's
# policy wants (gzip -9n: no name or time stamp, so builds are reproducible).
set(VORNA_VERSION ${PROJECT_VERSION})
configure_file(${VORNA_CONTRIB_DIR}/vorna-bot.8 ${CMAKE_BINARY_DIR}/man/vorna-bot.8 @ONLY)
configure_file(${VORNA_CONTRIB_DIR}/debian/changelog.in ${CMAKE_BINARY_DIR}/debian/changelog @ONLY)
foreach(page man/vorna-bot.8 debian/changelog)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/${page}.gz
                     COMMAND gzip -9nf -k ${CMAKE_BINARY_DIR}/${page}
                     DEPENDS ${CMAKE_BINARY_DIR}/${page} VERBATIM)
  list(APPEND VORNA_COMPRESSED ${CMAKE_BINARY_DIR}/${page}.gz)
endforeach()
add_custom_target(vorna-compressed-docs ALL DEPENDS ${VORNA_COMPRESSED})
install(FILES ${CMAKE_BINARY_DIR}/man/vorna-bot.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
# A native package's changelog is changelog.gz (not changelog.Debian.gz).
install(FILES ${CMAKE_BINARY_DIR}/debian/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
# What lintian reports and is so on purpose, each with its reason.
install(FILES ${VORNA_CONTRIB_DIR}/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME vorna-bot)

# The units (the service, and --check under the service's restrictions) name
# the binary and the docs under /usr, where the package puts them. The prefix
# is only known at install time (cpack installs with /usr, `cmake --install
# --prefix` with its own), so the paths are rewritten then.
install(CODE "set(VORNA_CONTRIB_DIR \"${VORNA_CONTRIB_DIR}\")
set(VORNA_UNIT_STAGE \"${CMAKE_BINARY_DIR}/install-stage\")
set(VORNA_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
set(VORNA_DOCDIR \"${CMAKE_INSTALL_DOCDIR}\")")
install(CODE [[
  foreach(name vorna-bot.service vorna-bot-check.service)
    file(READ "${VORNA_CONTRIB_DIR}/${name}" unit)
    string(REPLACE "/usr/bin/vorna-bot" "${CMAKE_INSTALL_PREFIX}/${VORNA_BINDIR}/vorna-bot" unit "${unit}")
    string(REPLACE "/usr/share/doc/vorna-bot" "${CMAKE_INSTALL_PREFIX}/${VORNA_DOCDIR}" unit "${unit}")
    file(WRITE "${VORNA_UNIT_STAGE}/${name}" "${unit}")
    file(INSTALL "${VORNA_UNIT_STAGE}/${name}" DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endforeach()
]])

# The postinst writes /etc/vorna-bot/vorna-bot.env from the example, which is
# copied into the script: /usr/share/doc may be left out of minimal systems.
# The file is root's, mode 0600 (also on upgrade): systemd reads it before it
# drops privileges, and the agent runs as vorna.
file(READ ${VORNA_CONTRIB_DIR}/vorna-bot.env.example VORNA_ENV_TEMPLATE)
if(NOT VORNA_ENV_TEMPLATE MATCHES "\n$")
  string(APPEND VORNA_ENV_TEMPLATE "\n")
endif()
file(READ ${VORNA_CONTRIB_DIR}/debian/postinst.in VORNA_POSTINST)
string(REPLACE "@VORNA_ENV_TEMPLATE@" "${VORNA_ENV_TEMPLATE}" VORNA_POSTINST "${VORNA_POSTINST}")
file(WRITE ${CMAKE_BINARY_DIR}/debian/postinst "${VORNA_POSTINST}")
# Re-configure when the sources of the generated script change.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VORNA_CONTRIB_DIR}/vorna-bot.env.example
                                                               ${VORNA_CONTRIB_DIR}/debian/postinst.in)

set(CPACK_PACKAGE_NAME vorna-bot)
set(CPACK_PACKAGE_VENDOR "vorna-bot")
set(CPACK_PACKAGE_CONTACT "${VORNA_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Gitea webhook receiver that runs a coding agent for the bot account vorna")
# The long description: cpack puts the summary above it and indents it; lines
# of at most 80 characters, an empty line becoming " .".
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "vorna-bot receives signed Gitea (or Forgejo) webhooks and decides whether
the bot account vorna was summoned: a mention, an assignment, a review
request, or a reply on a pull request that vorna opened.

A summons is queued and answered at once; a worker clones the repository
over SSH into a fresh workspace and runs the Claude Code agent CLI in it.
Two jobs for the same issue or pull request never run at once. A job
journal in SQLite keeps accepted summonses across restarts, and an
optional operator's listener serves Prometheus metrics, a health check and
a status page.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies come from dpkg-shlibdeps (the binary links every one
# it uses); listed here are the programs the service runs or its maintainer
# scripts need. deb-systemd-helper and deb-systemd-invoke come with
# init-system-helpers.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "git, openssh-client, adduser, bubblewrap, init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nodejs, npm, sqlite3")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/debian/postinst ${VORNA_CONTRIB_DIR}/debian/prerm ${VORNA_CONTRIB_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
