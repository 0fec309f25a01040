# The layers under src/ and the lower layers each one may use. src/CMakeLists.txt
# links each layer's library to exactly these; the check below holds every
# `#include "<layer>/..."` of a layer's sources to the same table. Run it as a
# script with `cmake -DVORN_SRC_DIR=<dir> -P layers.cmake`.
# Run as a script, CMake starts with old policies; the check needs if(IN_LIST).
cmake_policy(SET CMP0057 NEW)

set(VORN_LAYERS common auth wire crypto transport media client python)
set(VORN_USES_common "")
set(VORN_USES_auth common)
set(VORN_USES_wire common)
set(VORN_USES_crypto wire common)
set(VORN_USES_transport common)
set(VORN_USES_media wire common)
set(VORN_USES_client transport media crypto auth wire common)
set(VORN_USES_python client transport media crypto auth wire common)

# Fails with the offending lines if a layer under `src_dir` includes a header
# of a layer it may not use.
function(vorn_check_layer_includes src_dir)
  get_filename_component(src_dir ${src_dir} ABSOLUTE)
  set(bad "")
  foreach(layer IN LISTS VORN_LAYERS)
    file(GLOB_RECURSE files ${src_dir}/${layer}/*.cpp ${src_dir}/${layer}/*.hpp ${src_dir}/${layer}/*.h)
    foreach(f IN LISTS files)
      file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[a-z_]+/")
      foreach(line IN LISTS lines)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([a-z_]+)/.*" "\\1" used "${line}")
        if(used IN_LIST VORN_LAYERS AND NOT used STREQUAL layer AND NOT used IN_LIST VORN_USES_${layer})
          file(RELATIVE_PATH rel ${src_dir} ${f})
          string(APPEND bad "\n  ${rel}: ${line}")
        endif()
      endforeach()
    endforeach()
  endforeach()
  if(bad)
    message(FATAL_ERROR "headers of a higher layer included:${bad}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  vorn_check_layer_includes(${VORN_SRC_DIR})
endif()
