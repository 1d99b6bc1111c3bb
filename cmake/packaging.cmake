# Installation and the Debian package.
#   cmake --install build --prefix /usr/local    binary, systemd unit, docs
#   cd build && cpack -G DEB                     vorna-bot_<version>_<arch>.deb (prefix /usr)
include(GNUInstallDirs)

set(VORNA_CONTRIB_DIR ${CMAKE_CURRENT_LIST_DIR}/../contrib)
get_filename_component(VORNA_CONTRIB_DIR ${VORNA_CONTRIB_DIR} ABSOLUTE)

install(TARGETS vorna-bot RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${VORNA_CONTRIB_DIR}/vorna-bot.env.example
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The unit names the binary and the docs under /usr, where the package puts
# them. The prefix is only known at install time (cpack installs with /usr,
# `cmake --install --prefix` with its own), so the paths are rewritten then.
install(CODE "set(VORNA_UNIT_SOURCE \"${VORNA_CONTRIB_DIR}/vorna-bot.service\")
set(VORNA_UNIT_STAGE \"${CMAKE_BINARY_DIR}/install-stage\")
set(VORNA_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
set(VORNA_DOCDIR \"${CMAKE_INSTALL_DOCDIR}\")")
install(CODE [[
  file(READ "${VORNA_UNIT_SOURCE}" unit)
  string(REPLACE "/usr/bin/vorna-bot" "${CMAKE_INSTALL_PREFIX}/${VORNA_BINDIR}/vorna-bot" unit "${unit}")
  string(REPLACE "/usr/share/doc/vorna-bot" "${CMAKE_INSTALL_PREFIX}/${VORNA_DOCDIR}" unit "${unit}")
  file(WRITE "${VORNA_UNIT_STAGE}/vorna-bot.service" "${unit}")
  file(INSTALL "${VORNA_UNIT_STAGE}/vorna-bot.service" DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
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
set(CPACK_PACKAGE_CONTACT "vorna-bot maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Gitea webhook receiver that runs a coding agent for the bot account vorna")
set(CPACK_PACKAGE_DESCRIPTION
    "vorna-bot receives signed Gitea webhooks, decides whether the bot account vorna was summoned \
(mention, assignment, review request, reply on its own pull request), and runs the Claude Code \
agent in a fresh clone of the repository, one job at a time.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies come from dpkg-shlibdeps; listed here are the programs
# the service runs or its scripts need, and the libraries of the operator's
# listener and systemd readiness and libcurl4 (the OpenSSL flavour of libcurl,
# whose CA file option a private CA needs) and the job journal's SQLite, named
# even where the linker drops one.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "git, openssh-client, adduser, bubblewrap, libprometheus-cpp-core1.0, libsystemd0, libcurl4, libsqlite3-0")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nodejs, npm, sqlite3")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/debian/postinst ${VORNA_CONTRIB_DIR}/debian/prerm ${VORNA_CONTRIB_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
