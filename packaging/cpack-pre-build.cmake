# Run by cpack between staging the install and packing it
# (CPACK_PRE_BUILD_SCRIPTS): every directory of the staging tree becomes
# 0755, whatever the umask cpack ran under (the directories are made with
# mkdir, and the .deb records their modes). The files already have fixed
# modes from install().
file(GLOB_RECURSE entries LIST_DIRECTORIES true
     "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(entry IN LISTS entries)
  if(IS_DIRECTORY "${entry}" AND NOT IS_SYMLINK "${entry}")
    file(CHMOD "${entry}" DIRECTORY_PERMISSIONS
         OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
         WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
