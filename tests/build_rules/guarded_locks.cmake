# The rule for code that a fault guard may leave (vfs/fault_guard.h): a jump
# back to the guard skips destructors, so a lock held by a standard scoped
# lock would stay held. Every source under the folders given takes its locks
# through base/sys_lock.h; this script lists each line that names a standard
# scoped lock instead and fails when there is one.
#
#   cmake -DROOT=<source tree> -DDIRS="vfs;render;base" -P guarded_locks.cmake
#
# Files allowed a standard lock, each with the reason it is safe:
# - base/sys_lock.cpp: the helpers themselves; sys_wait lends the lock it
#   holds (recorded) to a std::unique_lock for the length of a wait and takes
#   it back before the record could be needed.
cmake_minimum_required(VERSION 3.22)
set(allowed base/sys_lock.cpp)

if(NOT ROOT OR NOT DIRS)
  message(FATAL_ERROR "guarded_locks.cmake needs ROOT and DIRS")
endif()
set(found 0)
foreach(dir ${DIRS})
  file(GLOB_RECURSE sources RELATIVE ${ROOT} ${ROOT}/${dir}/*.cpp ${ROOT}/${dir}/*.h)
  list(SORT sources)
  foreach(source ${sources})
    if(source IN_LIST allowed)
      continue()
    endif()
    file(STRINGS ${ROOT}/${source} lines)
    set(number 0)
    foreach(line IN LISTS lines)
      math(EXPR number "${number} + 1")
      # Comments may name them.
      if(line MATCHES "^[ \t]*//")
        continue()
      endif()
      if(line MATCHES "std::(lock_guard|unique_lock|scoped_lock|shared_lock)")
        message(STATUS "std::${CMAKE_MATCH_1} where a fault guard may jump: ${source}:${number}")
        math(EXPR found "${found} + 1")
      endif()
    endforeach()
  endforeach()
endforeach()
if(found GREATER 0)
  message(FATAL_ERROR "${found} standard scoped lock(s) in code under a fault guard: take them through base/sys_lock.h")
endif()
