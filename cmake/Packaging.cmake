# `cpack -G DEB` in a build folder makes olvadin_<version>_<arch>.deb for Debian 12. The
# libraries the programs link (oneDNN, FFmpeg, Qt 6, libzip, libcurl, ...) become dependencies
# through dpkg-shlibdeps, with the versions the binaries need; what they load or use without
# linking is listed here.
set(OLVADIN_DEB_EXTRA_DEPENDS
  fonts-noto-cjk         # Japanese glyphs for every label
  qt6-translations-l10n  # Qt's own dialogs and buttons in Japanese
)

set(CPACK_PACKAGE_NAME olvadin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Olvadin")
set(CPACK_PACKAGE_CONTACT "Olvadin developers <olvadin@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Japanese meeting minutes from recordings, on your own computer")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Olvadin turns a recorded meeting into Japanese minutes locally with a Whisper model:\n"
    "a desktop application (olvadin) and a command-line tool (olvadin-cli). Nothing of the\n"
    "audio leaves the machine; the model is downloaded once on first use.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
list(JOIN OLVADIN_DEB_EXTRA_DEPENDS ", " CPACK_DEBIAN_PACKAGE_DEPENDS)

include(CPack)
