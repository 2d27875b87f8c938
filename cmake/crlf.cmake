# cmake -DIN=file -DOUT=file -P crlf.cmake: a text file with CR LF line
# endings, for the Windows zip (its readers' editors expect them).
file(READ ${IN} text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUT} "${text}")
