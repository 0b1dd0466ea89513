# halvern_add_subfolders([folder]): adds every subfolder of `folder` (default: the current source
# folder) that has a CMakeLists.txt of its own, so a module joins the build by creating its folder.
function(halvern_add_subfolders)
  set(parent ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARGC GREATER 0)
    set(parent ${CMAKE_CURRENT_SOURCE_DIR}/${ARGV0})
  endif()
  file(GLOB dirs LIST_DIRECTORIES true ${parent}/*)
  foreach(dir IN LISTS dirs)
    if(IS_DIRECTORY ${dir} AND EXISTS ${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
