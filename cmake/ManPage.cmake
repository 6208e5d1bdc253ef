# Writes a section-1 man page from a program's --help, and from each subcommand's --help when the
# program lists subcommands (CLI11's "Subcommands:" block).
# Usage: cmake -DPROGRAM=path -DNAME=name -DSUMMARY=text -DVERSION=x.y.z -DOUTPUT=file -P ManPage.cmake

function(help_of out)
  # A Qt program prints its help without a display.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen ${PROGRAM} ${ARGN} --help
                  OUTPUT_VARIABLE text ERROR_VARIABLE text RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} ${ARGN} --help failed (${status}): ${text}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Help text as literal roff: backslashes escaped, lines that would read as requests protected.
function(as_roff out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} ".nf\n${text}\n.fi\n" PARENT_SCOPE)
endfunction()

help_of(main_help)
string(TOUPPER "${NAME}" title)
string(TIMESTAMP date "%Y-%m-%d" UTC)
as_roff(body "${main_help}")
set(page ".TH ${title} 1 \"${date}\" \"${NAME} ${VERSION}\" \"User Commands\"\n.SH NAME\n${NAME} \\- ${SUMMARY}\n")
string(APPEND page ".SH DESCRIPTION\n${body}")

string(REGEX MATCH "Subcommands:\n(.*)" block "${main_help}")
if(block)
  string(REGEX MATCHALL "\n  ([a-z][a-z-]*)" entries "${CMAKE_MATCH_0}")
  foreach(entry IN LISTS entries)
    string(STRIP "${entry}" command)
    help_of(command_help ${command})
    as_roff(command_body "${command_help}")
    string(APPEND page ".SH \"${NAME} ${command}\"\n${command_body}")
  endforeach()
endif()
file(WRITE ${OUTPUT} "${page}")
