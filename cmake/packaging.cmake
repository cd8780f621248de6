# Install rules and CPack. `cmake --install` installs the usual way; the
# Debian package (DEB) and the Windows zip (ZIP) come from `cpack` in a
# Release build of their own (see `make package`).
include(GNUInstallDirs)
find_program(GROFF groff)

if(WIN32)
    # A folder to unpack anywhere: the program, and the documents as text
    # with CR LF line ends for Notepad and `type`.
    install(TARGETS kaldoc RUNTIME DESTINATION .)
    set(kaldoc_text_files README.txt LICENSE.txt)
    # The README for someone who runs the program, not one who builds it.
    add_custom_command(OUTPUT README.txt
        COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/packaging/README-windows.txt -DOUT=README.txt
                -P ${PROJECT_SOURCE_DIR}/packaging/windows-text.cmake
        DEPENDS packaging/README-windows.txt packaging/windows-text.cmake)
    add_custom_command(OUTPUT LICENSE.txt
        COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/LICENSE -DOUT=LICENSE.txt
                -P ${PROJECT_SOURCE_DIR}/packaging/windows-text.cmake
        DEPENDS LICENSE packaging/windows-text.cmake)
    if(GROFF)
        list(APPEND kaldoc_text_files kaldoc.txt)
        add_custom_command(OUTPUT kaldoc.txt
            COMMAND ${CMAKE_COMMAND} -DGROFF=${GROFF} -DIN=${PROJECT_SOURCE_DIR}/docs/kaldoc.1 -DOUT=kaldoc.txt
                    -P ${PROJECT_SOURCE_DIR}/packaging/windows-text.cmake
            DEPENDS docs/kaldoc.1 packaging/windows-text.cmake)
    else()
        message(WARNING "groff not found: the manual (kaldoc.txt) is left out of the Windows install")
    endif()
    add_custom_target(kaldoc_text_files ALL DEPENDS ${kaldoc_text_files})
    list(TRANSFORM kaldoc_text_files PREPEND "${CMAKE_CURRENT_BINARY_DIR}/")
    install(FILES ${kaldoc_text_files} DESTINATION .)
else()
    install(TARGETS kaldoc RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES docs/kaldoc.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    install(FILES packaging/kaldoc.bash-completion DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
            RENAME kaldoc)
endif()

set(CPACK_PACKAGE_NAME kaldoc)
set(CPACK_PACKAGE_VENDOR "The kaldoc developers")
set(CPACK_PACKAGE_CONTACT "The kaldoc developers <kaldoc@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "convert KALDORIM saved games between the Amiga and DOS editions")
set(CPACK_PACKAGE_DESCRIPTION [[
kaldoc reads the saved data of one edition of the game KALDORIM, Amiga
or DOS, and writes the other edition's files: the 20 players with their
progress through the 111 levels, the hall of fame and, on request, the
level list and the levels themselves. After converting it prints a
report of the players.

Every file it writes is complete or left as it was: outputs go to a
temporary file that is renamed over its target only when whole.]])
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")

if(WIN32)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_PACKAGE_FILE_NAME kaldoc-${PROJECT_VERSION}-windows-x86_64)
else()
    set(CPACK_GENERATOR DEB)
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION utils)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
    # Debian's own documents (copyright, changelog) and a compressed man
    # page go into the package's staging tree only: a plain install keeps
    # kaldoc.1 as it is.
    set(CPACK_KALDOC_SOURCE_DIR ${PROJECT_SOURCE_DIR})
    set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/debian-docs.cmake)
endif()
include(CPack)
