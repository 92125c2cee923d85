# The Debian package of `make package` (CPack's DEB generator). Its version
# is the project's; its dependencies come from dpkg-shlibdeps.
set(TOVRIN_PACKAGE_MAINTAINER "Tovrin developers <tovrin@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

# The changelog is kept by hand; a package whose version differs from the
# changelog's newest entry would describe another release.
file(STRINGS ${CMAKE_SOURCE_DIR}/deploy/debian/changelog tovrin_changelog_head LIMIT_COUNT 1)
if(NOT tovrin_changelog_head MATCHES "^tovrin \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "deploy/debian/changelog begins with '${tovrin_changelog_head}', "
                      "not with version ${PROJECT_VERSION}")
endif()

configure_file(${CMAKE_SOURCE_DIR}/deploy/tovrin.8.in ${CMAKE_BINARY_DIR}/tovrin.8 @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/deploy/tovrin-rolling-restart.8.in ${CMAKE_BINARY_DIR}/tovrin-rolling-restart.8 @ONLY)

# Debian wants its documentation compressed with gzip -9n (no name, no time,
# so that builds repeat).
set(tovrin_doc_gz ${CMAKE_BINARY_DIR}/package/changelog.gz ${CMAKE_BINARY_DIR}/package/tovrin.8.gz
    ${CMAKE_BINARY_DIR}/package/tovrin-rolling-restart.8.gz)
add_custom_command(
  OUTPUT ${tovrin_doc_gz}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/package
  COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/deploy/debian/changelog > ${CMAKE_BINARY_DIR}/package/changelog.gz
  COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/tovrin.8 > ${CMAKE_BINARY_DIR}/package/tovrin.8.gz
  COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/tovrin-rolling-restart.8 > ${CMAKE_BINARY_DIR}/package/tovrin-rolling-restart.8.gz
  DEPENDS ${CMAKE_SOURCE_DIR}/deploy/debian/changelog ${CMAKE_BINARY_DIR}/tovrin.8
          ${CMAKE_BINARY_DIR}/tovrin-rolling-restart.8
  VERBATIM)
add_custom_target(tovrin_docs ALL DEPENDS ${tovrin_doc_gz})
install(FILES ${CMAKE_BINARY_DIR}/package/changelog.gz deploy/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_BINARY_DIR}/package/tovrin.8.gz ${CMAKE_BINARY_DIR}/package/tovrin-rolling-restart.8.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tovrin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${TOVRIN_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TOVRIN_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small, fast HTTP/1.x server for a static site")
# The synopsis is the summary above; CPack indents each line of this text and
# writes an empty line as the paragraph mark " .".
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Tovrin serves the files under web/ of its working directory below /app/ on
TCP port 8080, with directory listings, conditional requests and byte
ranges, a health check at /api/healthz and a visit count at /admin/metrics
for clients on the server's own host.

The package installs it as the systemd service tovrin.service, disabled,
to run as an unprivileged user on the site in /var/lib/tovrin/web; the
sample site is put there on the first installation only, and an upgrade
never replaces it.

For several instances on one host behind HAProxy, tovrin@.service runs each
in a network namespace of its own, linked to the host, which
tovrin-netns@.service makes at boot before HAProxy starts; a stop takes an
instance out of the balancer first, and an upgrade restarts the running
instances one at a time. A drop-in confines Debian's haproxy.service.
Nothing is enabled but by the operator.")
# The log files (multilog, of daemontools); the layout of several
# instances: its namespaces and links (iproute2), the
# balancer's runtime API for drains and rolling restarts (socat) and the
# placeholder certificate (openssl).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "daemontools, iproute2, socat, openssl")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "haproxy")
set(CPACK_DEBIAN_PACKAGE_SECTION httpd)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/deploy/debian/postinst
    ${CMAKE_SOURCE_DIR}/deploy/debian/prerm
    ${CMAKE_SOURCE_DIR}/deploy/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
