# The layering is part of the configuration: a source that includes a layer
# above it, or a runtime beside it, fails the configure step with the file and
# the line. Tests, fuzz targets and test tools may include anything.
#
# brimo_forbid_includes(<dir> <regex of include paths> [exempt files...])
function(brimo_forbid_includes dir prefix)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.h ${dir}/*.c)
  foreach(f ${srcs})
    if(f MATCHES "/(tests|fuzz|tools)/" OR f IN_LIST ARGN)
      continue()
    endif()
    file(STRINGS ${f} hits REGEX "^[ \t]*#[ \t]*include[ \t]+\"${prefix}")
    if(hits)
      message(FATAL_ERROR "${f} includes a layer above it or a runtime beside it: ${hits}")
    endif()
  endforeach()
endfunction()
