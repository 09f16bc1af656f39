# Renders a manual page as plain text with Windows line ends, as written for
# Windows (the register `windows` set): no bold, underline or overstrike, no
# hyphenation.
#   cmake -DGROFF=... -DMANUAL=content-repair.1 -DTEXT=content-repair.txt -P this
cmake_minimum_required(VERSION 3.25)

execute_process(
    COMMAND ${GROFF} -man -Tascii -P-cbou -rHY=0 -rwindows=1 ${MANUAL}
    OUTPUT_VARIABLE text
    RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "groff failed (${result}) on ${MANUAL}")
endif()
string(REGEX REPLACE "\n+$" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${TEXT} "${text}")
