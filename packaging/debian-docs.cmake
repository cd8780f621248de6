# Run by CPack's DEB generator on the staged tree, before it is packed:
# Debian keeps man pages and changelogs gzip-compressed at the highest level
# and without a time stamp (gzip -9n), and wants the copyright file and
# changelog in /usr/share/doc/<package>.
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(src "${CPACK_KALDOC_SOURCE_DIR}")
set(doc "${root}/share/doc/${CPACK_PACKAGE_NAME}")

file(STRINGS "${src}/packaging/changelog" top LIMIT_COUNT 1)
if(NOT top MATCHES "^${CPACK_PACKAGE_NAME} \\(${CPACK_PACKAGE_VERSION}\\) ")
    message(FATAL_ERROR "kaldoc: ${src}/packaging/changelog: the first entry is not version ${CPACK_PACKAGE_VERSION}")
endif()

function(gzip_to input output)
    execute_process(COMMAND gzip -9nc "${input}" OUTPUT_FILE "${output}" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "kaldoc: ${input}: gzip failed")
    endif()
    file(CHMOD "${output}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

set(man "${root}/share/man/man1/kaldoc.1")
if(NOT EXISTS "${man}")
    message(FATAL_ERROR "kaldoc: ${man}: not in the staged package")
endif()
gzip_to("${man}" "${man}.gz")
file(REMOVE "${man}")

file(MAKE_DIRECTORY "${doc}")
gzip_to("${src}/packaging/changelog" "${doc}/changelog.gz")
file(COPY_FILE "${src}/packaging/copyright" "${doc}/copyright")
file(CHMOD "${doc}/copyright" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
