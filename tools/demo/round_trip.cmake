# The demo: a sample Amiga save set goes to the DOS files with `kaldoc adl`
# and comes back with `kaldoc dal` into a blanked copy of the Amiga folder;
# then the two Amiga folders are compared.
#
#   cmake -DKALDOC=<kaldoc> -DKALDOC_DEMO=<kaldoc_demo> -DWORK=<folder> -P round_trip.cmake
#
# EMULATOR, when given, runs the programs of a cross build.
# WORK is emptied first; it ends up holding amiga/, dos/ and amiga-back/.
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
