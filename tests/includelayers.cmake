# Checks that every include of the product's own files points down the layers:
#
#   ctl (pobridctl)                  3
#   service (the top: main, Service) 2
#   ofd, usb, proxy (the workers)    1   never each other
#   core (the shared ground)         0
#
# A file may include files of its own folder and of folders below it. The
# test folders stand where the folders they mirror stand (tests/support with
# core). Includes are bare file names found through the targets' include
# directories, so an included name belongs to the folder of src/ that holds
# a header of that name; names found nowhere in src/ (Qt, the system, the
# test fixtures, generated files) are not the product's and are skipped.
#
#   cmake -DSOURCE_DIR=<the repository> -P includelayers.cmake
cmake_minimum_required(VERSION 3.25)

if(NOT IS_DIRECTORY "${SOURCE_DIR}/src")
  message(FATAL_ERROR "includelayers: no src/ in SOURCE_DIR \"${SOURCE_DIR}\"")
endif()

set(rank_core 0)
set(rank_ofd 1)
set(rank_usb 1)
set(rank_proxy 1)
set(rank_service 2)
set(rank_ctl 3)
set(layers core ofd usb proxy service ctl)

# Every folder of src/ has its place; a new one must be given one here.
file(GLOB folders LIST_DIRECTORIES true RELATIVE "${SOURCE_DIR}/src" "${SOURCE_DIR}/src/*")
set(problems "")
foreach(folder IN LISTS folders)
  if(IS_DIRECTORY "${SOURCE_DIR}/src/${folder}" AND NOT DEFINED rank_${folder})
    string(APPEND problems "  src/${folder}: a folder without a layer (add it to this check)\n")
  endif()
endforeach()

# Which folder holds each header of src/.
foreach(layer IN LISTS layers)
  file(GLOB_RECURSE files RELATIVE "${SOURCE_DIR}/src/${layer}" "${SOURCE_DIR}/src/${layer}/*.h")
  if(NOT files)
    string(APPEND problems "  src/${layer}: missing or empty\n")
  endif()
  foreach(file IN LISTS files)
    get_filename_component(name "${file}" NAME)
    if(DEFINED home_${name} AND NOT home_${name} STREQUAL layer)
      string(APPEND problems "  ${name}: in both src/${home_${name}} and src/${layer}; an include cannot tell them apart\n")
    endif()
    set(home_${name} ${layer})
  endforeach()
endforeach()

# The folders whose includes are checked, each with the layer it stands in.
set(checked "")
foreach(layer IN LISTS layers)
  list(APPEND checked "src/${layer}=${layer}" "tests/${layer}=${layer}")
endforeach()
list(APPEND checked "tests/support=core")

set(includes 0)
foreach(entry IN LISTS checked)
  string(REPLACE "=" ";" entry "${entry}")
  list(GET entry 0 folder)
  list(GET entry 1 layer)
  file(GLOB_RECURSE files "${SOURCE_DIR}/${folder}/*.h" "${SOURCE_DIR}/${folder}/*.cpp")
  foreach(file IN LISTS files)
    file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]+[\">]")
    file(RELATIVE_PATH shown "${SOURCE_DIR}" "${file}")
    foreach(line IN LISTS lines)
      string(REGEX MATCH "[\"<]([^\">]+)[\">]" _ "${line}")
      get_filename_component(name "${CMAKE_MATCH_1}" NAME)
      if(NOT DEFINED home_${name})
        continue()
      endif()
      math(EXPR includes "${includes} + 1")
      set(target ${home_${name}})
      if(target STREQUAL layer)
        continue()
      endif()
      if(rank_${target} GREATER rank_${layer})
        string(APPEND problems "  ${shown}: includes ${name} of src/${target}, a layer above ${layer}\n")
      elseif(rank_${target} EQUAL rank_${layer})
        string(APPEND problems "  ${shown}: includes ${name} of src/${target}, beside ${layer} (workers do not use each other)\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(includes EQUAL 0)
  string(APPEND problems "  no include of a header of src/ found at all: is SOURCE_DIR right?\n")
endif()
if(problems)
  message(FATAL_ERROR "Includes that do not point down the layers (core <- ofd, usb, proxy <- service <- ctl):\n${problems}")
endif()
message(STATUS "includelayers: ${includes} includes of src/ headers, all pointing down")
