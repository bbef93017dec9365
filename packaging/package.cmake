# Installation layout and the Debian package (`make package`, or `cpack -G DEB`
# in a build folder). Everything is installed under /usr except the
# configuration (/etc/lumbra) and the systemd unit (/lib/systemd/system).

set(LUMBRA_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(LUMBRA_DOCS_DIR ${CMAKE_SOURCE_DIR}/docs)

# The man page is made from the Markdown documentation, then compressed the
# way Debian ships man pages (gzip -9n: no name or time, reproducible).
find_program(LUMBRA_GZIP gzip REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
file(GLOB lumbra_man_sources CONFIGURE_DEPENDS ${LUMBRA_DOCS_DIR}/*.md)
set(lumbra_man ${CMAKE_BINARY_DIR}/man/lumbra.8)
add_custom_command(
    OUTPUT ${lumbra_man}.gz
    COMMAND ${Python3_EXECUTABLE} ${LUMBRA_DOCS_DIR}/md2man.py
        ${LUMBRA_DOCS_DIR}/lumbra.8.md ${lumbra_man}
    COMMAND ${LUMBRA_GZIP} -9nf ${lumbra_man}
    DEPENDS ${LUMBRA_DOCS_DIR}/md2man.py ${lumbra_man_sources}
    COMMENT "Man page lumbra(8)"
    VERBATIM)
add_custom_target(man ALL DEPENDS ${lumbra_man}.gz)

# The changelog of a native package, compressed as the man page is.
set(lumbra_changelog ${CMAKE_BINARY_DIR}/doc/changelog.gz)
add_custom_command(
    OUTPUT ${lumbra_changelog}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/doc
    COMMAND ${CMAKE_COMMAND} -E copy ${LUMBRA_PACKAGING_DIR}/changelog ${CMAKE_BINARY_DIR}/doc/changelog
    COMMAND ${LUMBRA_GZIP} -9nf ${CMAKE_BINARY_DIR}/doc/changelog
    DEPENDS ${LUMBRA_PACKAGING_DIR}/changelog
    COMMENT "Debian changelog"
    VERBATIM)
add_custom_target(changelog ALL DEPENDS ${lumbra_changelog})

install(TARGETS lumbra RUNTIME DESTINATION sbin)
install(FILES ${lumbra_man}.gz DESTINATION share/man/man8)
install(FILES ${CMAKE_SOURCE_DIR}/examples/lumbra.yaml DESTINATION /etc/lumbra)
install(FILES ${LUMBRA_PACKAGING_DIR}/lumbra.service DESTINATION /lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${LUMBRA_DOCS_DIR}/configuration.md
    ${LUMBRA_DOCS_DIR}/operations.md DESTINATION share/doc/lumbra)
install(FILES ${CMAKE_SOURCE_DIR}/examples/lumbra.yaml ${CMAKE_SOURCE_DIR}/examples/haproxy.cfg
    ${CMAKE_SOURCE_DIR}/examples/varnish.vcl
    DESTINATION share/doc/lumbra/examples)
install(FILES ${CMAKE_SOURCE_DIR}/examples/acme/lumbra.yaml ${CMAKE_SOURCE_DIR}/examples/acme/deploy-hook.sh
    ${CMAKE_SOURCE_DIR}/examples/acme/lumbra-lego.service ${CMAKE_SOURCE_DIR}/examples/acme/lumbra-lego.timer
    DESTINATION share/doc/lumbra/examples/acme)
install(FILES ${LUMBRA_PACKAGING_DIR}/copyright ${lumbra_changelog} DESTINATION share/doc/lumbra)

set(CPACK_GENERATOR DEB)
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PACKAGE_NAME lumbra)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "lumbra")
set(CPACK_PACKAGE_CONTACT "lumbra maintainers <maintainers@lumbra.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "HTTP/1.1, HTTP/2 and HTTPS file server for PAK and PKZ archives")
set(CPACK_PACKAGE_DESCRIPTION
    "lumbra serves single files from PAK archives (\"PACK\" header) and PKZ\n\
archives (zip), and whitelisted plain files from directories, over HTTP/1.1,\n\
HTTP/2 and HTTPS. Regular expressions over the request path choose the\n\
directories to search; inside a directory a higher-numbered pak shadows a\n\
lower one, and archives shadow the directory's own files. Compressed zip\n\
members are sent as gzip or deflate without recompressing.\n\
.\n\
The package runs the server as a hardened systemd service that serves\n\
/srv/lumbra as configured in /etc/lumbra/lumbra.yaml.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION httpd)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# deb-systemd-helper and deb-systemd-invoke for the maintainer scripts.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${LUMBRA_PACKAGING_DIR}/conffiles
    ${LUMBRA_PACKAGING_DIR}/postinst
    ${LUMBRA_PACKAGING_DIR}/prerm
    ${LUMBRA_PACKAGING_DIR}/postrm)
include(CPack)
