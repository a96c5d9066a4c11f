# Generates the window module's texts (the status item's and the menus')
# from WINDOW_TEXTS in the page's catalogue: one struct per language whose
# members are named after the keys ("tray.keepRunning" → trayKeepRunning).
#   cmake -DCATALOGUE=static/js/catalogue.js -DOUT=window_texts.h -P window_texts.cmake

include(${CMAKE_CURRENT_LIST_DIR}/catalogue.cmake)

file(READ "${CATALOGUE}" text)
catalogue_read("${text}" CAT)

function(member_name key out)
  set(name "${key}")
  while(name MATCHES "\\.([a-z])")
    string(TOUPPER "${CMAKE_MATCH_1}" up)
    string(REPLACE ".${CMAKE_MATCH_1}" "${up}" name "${name}")
  endwhile()
  set(${out} "${name}" PARENT_SCOPE)
endfunction()

if(NOT CAT_WINDOW_TEXTS_en_KEYS)
  message(FATAL_ERROR "catalogue: no WINDOW_TEXTS.en")
endif()
if(NOT CAT_WINDOW_TEXTS_en_KEYS STREQUAL CAT_WINDOW_TEXTS_it_KEYS)
  message(FATAL_ERROR "catalogue: WINDOW_TEXTS.en and .it differ in their keys")
endif()

set(out "// Generated from static/js/catalogue.js (WINDOW_TEXTS); do not edit.\n#pragma once\n\nnamespace vesk::app::catalogue {\n")
foreach(lang en it)
  string(SUBSTRING "${lang}" 0 1 first)
  string(TOUPPER "${first}" first)
  string(SUBSTRING "${lang}" 1 -1 rest)
  string(APPEND out "\nstruct ${first}${rest} {\n")
  foreach(key IN LISTS CAT_WINDOW_TEXTS_${lang}_KEYS)
    member_name("${key}" name)
    set(value "${CAT_WINDOW_TEXTS_${lang}_${key}}")
    string(REPLACE "\\" "\\\\" value "${value}")
    string(REPLACE "\"" "\\\"" value "${value}")
    string(APPEND out "  static constexpr const char* ${name} = \"${value}\";\n")
  endforeach()
  string(APPEND out "};\n")
endforeach()
string(APPEND out "\n}  // namespace vesk::app::catalogue\n")

# Rewritten only when it changed, so what includes it is not rebuilt.
write_if_changed("${OUT}" "${out}")
