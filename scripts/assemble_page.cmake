# Assembles the dashboard from its sources into the one self-contained
# document the executable serves: page.html with its <!--@style--> marker
# replaced by every css/*.css and its <!--@script--> marker by every js/*.js,
# each folder in file-name order.
#   cmake -DDIR=src/server/web/dashboard -DOUT=index.html -P assemble_page.cmake
cmake_minimum_required(VERSION 3.25)
file(READ "${DIR}/page.html" _page)
file(GLOB _styles "${DIR}/css/*.css")
file(GLOB _scripts "${DIR}/js/*.js")
list(SORT _styles)
list(SORT _scripts)

set(_style "<style>\n")
foreach(_file IN LISTS _styles)
  file(READ "${_file}" _text)
  string(APPEND _style "${_text}")
endforeach()
string(APPEND _style "</style>")

# One script, so every file's functions and variables share one scope.
set(_script "<script>\n\"use strict\";\n")
foreach(_file IN LISTS _scripts)
  file(READ "${_file}" _text)
  # The text would end the script element early.
  string(TOLOWER "${_text}" _lower)
  string(FIND "${_lower}" "</script" _end)
  if(NOT _end EQUAL -1)
    message(FATAL_ERROR "${_file}: a script must not contain \"</script\"")
  endif()
  string(APPEND _script "${_text}")
endforeach()
string(APPEND _script "</script>")

foreach(_marker IN ITEMS "<!--@style-->" "<!--@script-->")
  string(FIND "${_page}" "${_marker}" _at)
  if(_at EQUAL -1)
    message(FATAL_ERROR "page.html has no ${_marker} marker")
  endif()
endforeach()
string(REPLACE "<!--@style-->" "${_style}" _page "${_page}")
string(REPLACE "<!--@script-->" "${_script}" _page "${_page}")
file(WRITE "${OUT}.tmp" "${_page}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
