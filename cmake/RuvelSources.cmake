# Every .cpp file directly in a source folder (and its sub-folders, except the
# communication layer, which each program links in its own flavour) belongs to
# the core library.
function(ruvel_add_folder_sources target dir)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  list(FILTER _srcs EXCLUDE REGEX "/framework/comm/")
  if(_srcs)
    target_sources(${target} PRIVATE ${_srcs})
  endif()
endfunction()
