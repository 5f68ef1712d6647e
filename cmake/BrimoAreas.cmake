# Every folder below ROOT that holds a CMakeLists.txt is one area, added here.
# Areas never call add_subdirectory themselves, so nested areas
# (cmd/packetpath and cmd/packetpath/netmanager) are independent and owners never collide.
function(brimo_add_areas root)
  file(GLOB_RECURSE lists RELATIVE ${root} CONFIGURE_DEPENDS ${root}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(l ${lists})
    get_filename_component(dir ${l} DIRECTORY)
    if(NOT dir MATCHES "(^|/)(tests|testdata|fixtures)(/|$)")
      add_subdirectory(${root}/${dir} ${CMAKE_CURRENT_BINARY_DIR}/${dir})
    endif()
  endforeach()
endfunction()
