# cmake -DIN=file -DOUT=file [-DGROFF=groff] -P windows-text.cmake
# Writes IN to OUT with CR LF line ends. With GROFF, IN is a man page and is
# rendered as plain ASCII text first (no bold, underline or hyphenation).
if(GROFF)
    execute_process(COMMAND ${GROFF} -t -man -Tascii -rHY=0 -P-cbou ${IN}
        OUTPUT_VARIABLE text ERROR_VARIABLE errors RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR NOT errors STREQUAL "")
        message(FATAL_ERROR "kaldoc: ${IN}: groff failed: ${errors}")
    endif()
else()
    file(READ ${IN} text)
endif()
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUT} "${text}")
