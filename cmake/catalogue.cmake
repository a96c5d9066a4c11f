# Reads the page's catalogue (static/js/catalogue.js) for the build: the
# document's English defaults and the window's own texts come from it, so
# every text lives in that one file.
#
# The catalogue is read line by line, as its head says: a table opens with
# `export const NAME = {`, a language with `  en: {` (two spaces), and a
# plain entry is one line `    'key': 'text',` in single quotes, where only
# \' and \\ may be escaped. Entries that interpolate (functions) are not
# read. Call after the platform blocks are stripped.

cmake_policy(VERSION 3.20)

# Sets, in the caller's scope, <prefix>_<TABLE>_<lang>_<key> to the text of
# each plain entry, and <prefix>_<TABLE>_<lang>_KEYS to the keys in order.
function(catalogue_read text prefix)
  # Semicolons and brackets mean something to CMake's lists: carried
  # through as tokens and put back in each text.
  string(REPLACE "[" "<vesk-lb>" text "${text}")
  string(REPLACE "]" "<vesk-rb>" text "${text}")
  string(REPLACE ";" "<vesk-sc>" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(table "")
  set(lang "")
  set(seen "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^export const ([A-Z0-9_]+) = {$")
      set(table "${CMAKE_MATCH_1}")
      set(lang "")
    elseif(line MATCHES "^}<vesk-sc>$")
      set(table "")
      set(lang "")
    elseif(table AND line MATCHES "^  ([a-z]+): {$")
      set(lang "${CMAKE_MATCH_1}")
      set(keys "")
    elseif(table AND lang AND line MATCHES "^  },?$")
      set(${prefix}_${table}_${lang}_KEYS "${keys}" PARENT_SCOPE)
      list(APPEND seen "${table}_${lang}")
      set(lang "")
    elseif(table AND lang AND line MATCHES "^    '([^']+)': '(.*)',$")
      set(key "${CMAKE_MATCH_1}")
      set(value "${CMAKE_MATCH_2}")
      string(REPLACE "\\\\" "<vesk-bs>" value "${value}")
      string(REPLACE "\\'" "'" value "${value}")
      if(value MATCHES "\\\\")
        message(FATAL_ERROR "catalogue: ${key}: only \\' and \\\\ may be escaped in a text read by the build")
      endif()
      string(REPLACE "<vesk-bs>" "\\" value "${value}")
      string(REPLACE "<vesk-lb>" "[" value "${value}")
      string(REPLACE "<vesk-rb>" "]" value "${value}")
      string(REPLACE "<vesk-sc>" ";" value "${value}")
      set(${prefix}_${table}_${lang}_${key} "${value}" PARENT_SCOPE)
      list(APPEND keys "${key}")
    endif()
  endforeach()
  if(NOT seen)
    message(FATAL_ERROR "catalogue: no table was found")
  endif()
endfunction()

# Fills every "{{key}}" in text with the catalogue's English text of that
# key, escaped for HTML; an unknown key stops the build.
function(catalogue_fill_html text_var prefix)
  set(text "${${text_var}}")
  while(text MATCHES "{{([a-zA-Z.]+)}}")
    set(key "${CMAKE_MATCH_1}")
    if(NOT DEFINED ${prefix}_I18N_en_${key})
      message(FATAL_ERROR "index.html: {{${key}}} is no plain English text of the catalogue")
    endif()
    set(value "${${prefix}_I18N_en_${key}}")
    string(REPLACE "&" "&amp;" value "${value}")
    string(REPLACE "<" "&lt;" value "${value}")
    string(REPLACE ">" "&gt;" value "${value}")
    string(REPLACE "{{${key}}}" "${value}" text "${text}")
  endwhile()
  set(${text_var} "${text}" PARENT_SCOPE)
endfunction()

# Writes content to path unless path holds it already, so that a generated
# file's dependants are rebuilt only when it changed.
function(write_if_changed path content)
  if(EXISTS "${path}")
    file(READ "${path}" old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${content}")
endfunction()
