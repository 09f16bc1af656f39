# Copies a text file with Windows line ends (CRLF) in place of bare ones.
#   cmake -DINPUT=FILE -DOUTPUT=FILE -P this
cmake_minimum_required(VERSION 3.25)

file(READ ${INPUT} text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUTPUT} "${text}")
