# Run by CPack while it stages the Debian package (CPACK_INSTALL_SCRIPTS):
# writes the licence where Debian keeps it, /usr/share/doc/framemerge/copyright.
file(READ "${CPACK_RESOURCE_FILE_LICENSE}" licence)
file(WRITE "$ENV{DESTDIR}${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_FM_DOCDIR}/copyright"
     "framemerge\n\nCopyright: the framemerge authors\nLicense: MIT\n\n${licence}")
