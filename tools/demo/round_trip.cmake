# The demo: a sample Amiga save set goes to the DOS files with `kaldoc adl`
# and comes back with `kaldoc dal` into a blanked copy of the Amiga folder;
# then the two Amiga folders are compared. The same again with the Amiga
# side in a disk image, as an emulator keeps it: `kaldoc adl` from the image
# must write the same DOS files, and `kaldoc dal` into a blanked image must
# bring the save set back.
#
#   cmake -DKALDOC=<kaldoc> -DKALDOC_DEMO=<kaldoc_demo> -DWORK=<folder> -P round_trip.cmake
#
# EMULATOR, when given, runs the programs of a cross build.
# WORK is emptied first; it ends up holding amiga/, dos/, amiga-back/ and
# the image run's amiga.adf, dos-from-image/, amiga-back.adf, image-back/,
# and the FAT run's dos.img and amiga-back-fat/.
foreach(var KALDOC KALDOC_DEMO WORK)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "round_trip.cmake needs -D${var}=...")
    endif()
endforeach()
get_filename_component(KALDOC "${KALDOC}" ABSOLUTE)
get_filename_component(KALDOC_DEMO "${KALDOC_DEMO}" ABSOLUTE)

set(amiga "${WORK}/amiga")
set(dos "${WORK}/dos")
set(back "${WORK}/amiga-back")

# Runs one command, showing it first; any failure ends the demo.
function(step)
    list(GET ARGN 0 program)
    get_filename_component(shown "${program}" NAME_WE)
    list(SUBLIST ARGN 1 -1 rest)
    string(JOIN " " line ${shown} ${rest})
    message(STATUS "${line}")
    execute_process(COMMAND ${EMULATOR} ${ARGN} RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "'${line}' failed (exit status ${status})")
    endif()
endfunction()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${amiga}" "${dos}")

step("${KALDOC_DEMO}" write "${amiga}")
step("${KALDOC}" adl "${amiga}" "${dos}")

message(STATUS "copy ${amiga} to ${back}")
file(COPY "${amiga}/" DESTINATION "${back}")
# Without this the copy would pass the check even if dal wrote nothing.
step("${KALDOC_DEMO}" blank "${back}")
step("${KALDOC}" dal "${back}" "${dos}")

step("${KALDOC_DEMO}" check "${amiga}" "${back}")

# Through a disk image.
set(image "${WORK}/amiga.adf")
set(dos_image "${WORK}/dos-from-image")
set(back_image "${WORK}/amiga-back.adf")
set(unpacked "${WORK}/image-back")
file(MAKE_DIRECTORY "${dos_image}" "${unpacked}")
step("${KALDOC_DEMO}" pack "${amiga}" "${image}")
step("${KALDOC}" adl "${image}" "${dos_image}")
foreach(name PLAYER.LST HALLFAME.LST LEVEL.LST LEVELS.DAT)
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${dos}/${name}" "${dos_image}/${name}"
                    RESULT_VARIABLE differs)
    if(NOT differs EQUAL 0)
        message(FATAL_ERROR "${name} from the image differs from ${name} from the folder")
    endif()
endforeach()
message(STATUS "the DOS files from the image equal those from the folder")
# amiga-back is blank already: packed, it is the image dal must restore.
step("${KALDOC_DEMO}" pack "${back}" "${back_image}")
step("${KALDOC}" dal "${back_image}" "${dos}")
step("${KALDOC_DEMO}" unpack "${back_image}" "${unpacked}")
step("${KALDOC_DEMO}" check "${amiga}" "${unpacked}")

# With the DOS side in a FAT hard-disk image, as a DOS emulator mounts it as
# C:: `kaldoc adl` writes the DOS files into its folder GAME, `kaldoc dal`
# brings the save set back from there into a blanked copy of the Amiga
# folder.
set(dos_disk "${WORK}/dos.img")
set(back_fat "${WORK}/amiga-back-fat")
step("${KALDOC_DEMO}" fat "${dos_disk}")
step("${KALDOC}" adl "${amiga}" "${dos_disk}/GAME")
message(STATUS "copy ${amiga} to ${back_fat}")
file(COPY "${amiga}/" DESTINATION "${back_fat}")
step("${KALDOC_DEMO}" blank "${back_fat}")
step("${KALDOC}" dal "${back_fat}" "${dos_disk}/GAME")
step("${KALDOC_DEMO}" check "${amiga}" "${back_fat}")
