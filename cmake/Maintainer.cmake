# The Debian Maintainer, "Name <mail address>" on one line. It goes verbatim
# into the control file and the changelog's signature line, so a line feed
# would add fields of its own, a comma makes two contacts, and a quote,
# backslash or semicolon is mangled on its way through CPack's config.
function(nozzlefetch_check_maintainer value)
  set(bad "<>,;\"\\\\\n\r\t")
  if(NOT value MATCHES "^[^ ${bad}][^${bad}]* <[^ ${bad}@]+@[^ ${bad}@]+>$")
    message(FATAL_ERROR "NOZZLEFETCH_MAINTAINER is not \"Name <mail address>\" on one line "
                        "(with none of < > , ; \" \\ in the name): '${value}'")
  endif()
endfunction()

# cmake -DMAINTAINER=... -P cmake/Maintainer.cmake checks one value.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  nozzlefetch_check_maintainer("${MAINTAINER}")
endif()
