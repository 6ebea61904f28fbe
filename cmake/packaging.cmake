# Installation and the Debian package of the tool.
#   cmake --install build/release --prefix /usr/local
#   cpack --config build/release/CPackConfig.cmake -B build/release/packages
# One package per build: its architecture is the build's target's.
include(GNUInstallDirs)

# `make install` and cpack install only what they package; building the
# tests and benchmarks first is not their job.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS lumograb RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Debian ships manual pages compressed; -n keeps the archive reproducible.
set(LUMOGRAB_MAN_GZ ${CMAKE_BINARY_DIR}/lumograb.1.gz)
add_custom_command(OUTPUT ${LUMOGRAB_MAN_GZ}
    COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/doc/lumograb.1 > ${LUMOGRAB_MAN_GZ}
    DEPENDS ${PROJECT_SOURCE_DIR}/doc/lumograb.1
    VERBATIM)
add_custom_target(man_page ALL DEPENDS ${LUMOGRAB_MAN_GZ})
install(FILES ${LUMOGRAB_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    set(LUMOGRAB_DEB_ARCH amd64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(arm|armv7.*)$")
    set(LUMOGRAB_DEB_ARCH armhf)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(LUMOGRAB_DEB_ARCH arm64)
else()
    set(LUMOGRAB_DEB_ARCH ${CMAKE_SYSTEM_PROCESSOR})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumograb)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "camera bring-up and test tool for V4L2 capture devices")
set(CPACK_PACKAGE_DESCRIPTION
    "lumograb opens a V4L2 capture device, shows its live picture on the framebuffer or records raw frames to a file for a set time, reports frame statistics, and lists what the capture devices offer.")
set(CPACK_PACKAGE_CONTACT "lumograb developers <lumograb@localhost>")
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${LUMOGRAB_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The dependencies are the shared libraries the binary really loads, as
# dpkg-shlibdeps reads them from it. A static build (the ARM boards') has
# none.
if(CMAKE_EXE_LINKER_FLAGS MATCHES "(^| )-static( |$)")
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "")
else()
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
