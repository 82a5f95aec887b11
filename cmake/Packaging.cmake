# A Debian package of the program: `cmake --build <dir> --target package` (or `make package`)
# writes <dir>/nijiori_<version>_<arch>.deb holding exactly what the install() rules install.
# dpkg-shlibdeps (dpkg-dev) works out the shared libraries' packages (libjpeg62-turbo,
# libspng0, libwebp7, libgif7, libtiff6, libheif1, liblcms2-2 for the colour profiles, ...;
# tests/package/check_package.sh checks each); the fonts are named by hand because nothing
# links against them: Tk only finds them through fontconfig, and without a CJK font the
# Japanese labels come out as boxes.

set(NIJIORI_PACKAGE_MAINTAINER "The nijiori developers <nijiori@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "nijiori")
set(CPACK_PACKAGE_VENDOR "the nijiori developers")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "photo-mosaic maker with a Japanese interface")
# Lines of at most 80 columns, as Debian policy asks of the extended description.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
    "Nijiori (虹織) turns a folder of photos into one picture. It turns every"
    "photo (PNG, JPEG, BMP, WebP, GIF, TIFF, HEIF or AVIF) upright by its"
    "orientation, shrinks it with a bicubic filter and scatters the photos at"
    "random over a canvas of the chosen size and background colour, then saves"
    "the mosaic as a PNG. Photos with a colour profile (Display P3, Adobe RGB,"
    "CMYK) are shown in their true colours. The interface is in Japanese.")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${NIJIORI_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "graphics")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-noto-cjk")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Only the binary package; a source tarball of this tree would sweep up the build directories.
set(CPACK_SOURCE_GENERATOR "")

include(CPack)
