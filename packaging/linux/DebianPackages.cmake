# Debian packages from the install rules (cpack -G DEB in the build folder):
#   libtessera-dozadu1       both editions, the base library, the reader libraries, /etc/tessera
#   libtessera-dozadu1-dev   headers, pkg-config files, the CMake package
#   tessera-tools            tessera-tool and tessera-card
# Build them from a build configured with the prefix /usr (preset "package"), so that the
# libraries land in /usr/lib/<multiarch>.
set(TESSERA_PACKAGE_MAINTAINER
  "Tessera_Dozadu1 maintainers <maintainers@users.noreply.c-seed-baad7baa.example>"
  CACHE STRING "Maintainer field of the Debian packages")
set(TESSERA_DEBIAN_REVISION 1 CACHE STRING "Debian revision of the packages")
set(deb_version ${PROJECT_VERSION}-${TESSERA_DEBIAN_REVISION})

# changelog.Debian.gz: dated by SOURCE_DATE_EPOCH when set (CMake's TIMESTAMP reads it), and
# compressed without name or time in the gzip header, so that it is the same in every build.
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(CONFIGURE OUTPUT ${debian_changelog} CONTENT
"tessera-dozadu1 (${deb_version}) unstable; urgency=medium

  * Release ${PROJECT_VERSION}; /usr/share/doc/${TESSERA_RUNTIME_PACKAGE}/changelog.gz
    lists the changes.

 -- ${TESSERA_PACKAGE_MAINTAINER}  ${changelog_date}
")
add_custom_command(OUTPUT ${debian_changelog}.gz
  COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" gzip ${debian_changelog} ${debian_changelog}.gz
  DEPENDS ${debian_changelog}
  VERBATIM)
add_custom_target(tessera_debian_changelog ALL DEPENDS ${debian_changelog}.gz)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessera-dozadu1)
set(CPACK_PACKAGE_VENDOR "Tessera_Dozadu1 developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TESSERA_PACKAGE_MAINTAINER}")
# The prefix the build was configured for: the paths in the pkg-config files and the multiarch
# library folder follow from it.  Debian packages want /usr (preset "package").
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TESSERA_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_STRIP_FILES ON)
# Dependencies on the system's libraries (libgcrypt, libksba, pcsc-lite, libstdc++) come from
# dpkg-shlibdeps; the private libraries are found in the build tree.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  ${CMAKE_BINARY_DIR}/client ${CMAKE_BINARY_DIR}/readers/virtual)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${TESSERA_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SUGGESTS "pcscd, ${TESSERA_TOOLS_PACKAGE}")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "smart-card middleware with a flat C interface
Tessera_Dozadu1 talks to an RSA smart card in a serial reader, or to a
USB token that answers the same commands: PIN verification, change and
unlock, signing on the card, verification on the host, the card's
certificate and its check against a CA, Base64, random bytes.
.
Both editions are installed side by side: the issuing edition also
formats and issues blank cards, the token edition also encrypts and
decrypts with RSA. The reader libraries reach a virtual card or PC/SC
readers.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${TESSERA_DEV_PACKAGE})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${TESSERA_RUNTIME_PACKAGE} (= ${deb_version})")
set(CPACK_COMPONENT_DEV_DESCRIPTION "smart-card middleware with a flat C interface - development files
The C header of Tessera_Dozadu1 and of its result texts, pkg-config
files (tessera-dozadu1-issuing, tessera-dozadu1-token) and the CMake
package Tessera_Dozadu1 with the components issuing and token.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${TESSERA_TOOLS_PACKAGE})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${TESSERA_RUNTIME_PACKAGE} (= ${deb_version})")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "command-line tools for Tessera_Dozadu1 smart cards
tessera-tool loads an edition of Tessera_Dozadu1 as an application does
and issues, tests and supports cards with it: PINs, signatures,
certificates, encryption with the token edition, virtual cards.
tessera-card makes, shows and serves virtual cards, also into pcscd
through vsmartcard.")

include(CPack)
